#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace k7m {

// True when any element, the program path included, is exactly "--minimized".
bool start_minimized(const std::vector<std::string>& args);

std::vector<std::string> args_from_main(int argc, char** argv);

}  // namespace k7m
