// Where the client keeps its files on Linux, after the XDG Base Directory
// specification (https://specifications.freedesktop.org/basedir-spec/latest/):
// a variable counts only when it holds an absolute path.
#pragma once

#include <filesystem>
#include <string_view>

namespace k7m::shell::qt {

std::filesystem::path home_dir();
// $XDG_STATE_HOME or ~/.local/state: "data that should persist between
// restarts but is not important or portable enough": window layout.
std::filesystem::path state_home();
std::filesystem::path data_home();
std::filesystem::path cache_home();
std::filesystem::path config_home();

}  // namespace k7m::shell::qt
