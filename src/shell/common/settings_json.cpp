#include "shell/common/settings_json.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace k7m::shell {

Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
  if (error) return Error{error.message()};
  if (status.type() == std::filesystem::file_type::directory) return Error{"it is a folder"};
  // A pipe or a device would hold the start up until someone writes to it.
  if (status.type() != std::filesystem::file_type::regular) return Error{"it is not a plain file"};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{"it cannot be opened"};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Error{"reading failed"};
  return std::optional<std::string>(std::move(text));
}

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

std::string json_text(const nlohmann::json& value) {
  const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // JSON escapes the C0 controls only; DEL gets the same treatment.
  std::string out;
  for (const char c : dumped) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& file) {
  const auto utf8 = file.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace k7m::shell
