// The settings file's text as JSON, read one way by everything that takes
// a key from it.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

// The parsed value (of any JSON type; the caller wants an object). Nothing
// valid is nested deeper than the object's own values, so deeper levels
// are dropped as they are read and a hostile file builds no deep tree. The
// error says where the text stops being JSON.
Result<nlohmann::json> parse_settings_json(std::string_view text);

}  // namespace k7m::shell
