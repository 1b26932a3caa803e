// Where the client keeps its files on Linux, after the XDG Base Directory
// specification (https://specifications.freedesktop.org/basedir-spec/latest/):
// "All paths set in these environment variables must be absolute. If an
// implementation encounters a relative path in any of these variables it
// should consider the path invalid and ignore it." An unset or empty value is
// ignored the same way, and the documented default is used.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/shell.h"

namespace k7m::shell::qt {

// $HOME when absolute, else the user's home in the password database; an
// error when neither names one.
Result<std::filesystem::path> find_home_dir();
// find_home_dir(), or "/" when there is none: the folders below then fail to
// be created, each with its own error.
std::filesystem::path home_dir();

// The base folders, each from its variable or its default below the home.
enum class XdgBase { Config, Data, State, Cache };
Result<std::filesystem::path> find_base_dir(XdgBase which);

// $XDG_STATE_HOME or ~/.local/state: "data that should persist between
// restarts but is not important or portable enough": window layout.
std::filesystem::path state_home();
std::filesystem::path data_home();
std::filesystem::path cache_home();
std::filesystem::path config_home();

// $XDG_RUNTIME_DIR, which has no default: the caller picks a replacement
// "with similar capabilities" and says so.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace k7m::shell::qt
