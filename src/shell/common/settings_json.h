// The user's settings file, read once at start and in one place: found,
// read whole, parsed as JSON, its keys taken apart into each part's typed
// values (shell.h: UserSettings), and its values quoted in error lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

// A settings file is a few short lines; one far larger is no file of the
// user's making, and reading it whole would stall the start.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The file's text; nothing where there is no file. The error says why an
// existing one cannot be read ("it is a folder", "it cannot be opened", ...).
Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file);

// The file's name in the configuration folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";

// Each part's values from the file's text (nothing: there is no file);
// `file` names it in the lines. An empty file is no settings at all.
UserSettings parse_user_settings(const std::optional<std::string>& text, const std::string& file);

// The same from the file itself; one that cannot be read gives nothing, and
// says why in the hotkeys' `unusable`.
UserSettings read_settings_file(const std::filesystem::path& file);

// The parsed value (of any JSON type; the caller wants an object). Nothing
// valid is nested deeper than the object's own values, so deeper levels
// are dropped as they are read and a hostile file builds no deep tree. The
// error says where the text stops being JSON.
Result<nlohmann::json> parse_settings_json(std::string_view text);

// How much of a value an error line quotes.
inline constexpr std::size_t kMaxQuotedBytes = 64;

// A value from the file as an error line quotes it: JSON, on one line, with
// every control character escaped, and a long one cut to its start ("…").
std::string json_text(const nlohmann::json& value);

// A path as error lines name it (UTF-8 on every platform).
std::string path_text(const std::filesystem::path& file);

}  // namespace k7m::shell
