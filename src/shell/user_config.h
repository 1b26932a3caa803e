// Where the user's settings for the program live: a folder named after the
// application identifier in the platform's folder for configuration.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

// $XDG_CONFIG_HOME/<identifier> (~/.config/<identifier>) on Linux,
// %APPDATA%\<identifier> (the roaming application data folder) on Windows.
// The folder may not exist.
Result<std::filesystem::path> user_config_dir(std::string_view identifier);

// The user's settings file in that folder, read and taken apart once, at
// start: each part of the program is handed its own values. A missing file
// gives the built-in settings and no line.
UserSettings read_user_settings(const std::filesystem::path& config_dir);

}  // namespace k7m::shell
