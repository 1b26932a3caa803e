#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace k7m {

// True when any element, the program path included, is exactly "--minimized".
bool start_minimized(const std::vector<std::string>& args);

// True when an element after the program path is exactly "--version".
bool asks_for_version(const std::vector<std::string>& args);

// "K7M Voice 1.0.0", what --version prints.
std::string version_text();

std::vector<std::string> args_from_main(int argc, char** argv);

}  // namespace k7m
