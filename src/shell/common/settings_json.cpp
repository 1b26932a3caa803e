#include "shell/common/settings_json.h"

#include <string>

namespace k7m::shell {

Result<nlohmann::json> parse_settings_json(std::string_view text) {
  // https://json.nlohmann.me/features/parsing/parser_callbacks/
  const nlohmann::json::parser_callback_t keep_shallow =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        return !(opens && depth >= 2);
      };
  try {
    return nlohmann::json::parse(text, keep_shallow);
  } catch (const nlohmann::json::parse_error& e) {
    return Error{"not valid JSON (at byte " + std::to_string(e.byte) + ")"};
  } catch (const nlohmann::json::exception&) {
    // A number too large for any type (1e999) is refused after parsing.
    return Error{"not valid JSON (a number out of range)"};
  }
}

}  // namespace k7m::shell
