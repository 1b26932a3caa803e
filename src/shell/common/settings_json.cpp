#include "shell/common/settings_json.h"

#include <optional>
#include <set>
#include <string>

#include "shell/atomic_file.h"

namespace k7m::shell {

Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file) {
  return read_small_file(file, kMaxSettingsBytes);
}

Result<nlohmann::json> parse_settings_json(std::string_view text) {
  // The parser takes a NUL byte for the end of the text and would pass
  // over whatever follows it in silence.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error{"not valid JSON (a NUL byte at byte " + std::to_string(nul + 1) + ")"};
  }
  // JSON leaves a repeated name to the reader, and the parser keeps the
  // last one: a setting the user wrote twice must not be half ignored.
  std::set<std::string> names;
  std::optional<std::string> repeated;
  // https://json.nlohmann.me/features/parsing/parser_callbacks/
  const nlohmann::json::parser_callback_t keep_shallow =
      [&names, &repeated](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated &&
            parsed.is_string() && !names.insert(parsed.get<std::string>()).second) {
          repeated = parsed.get<std::string>();
        }
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        return !(opens && depth >= 2);
      };
  try {
    nlohmann::json value = nlohmann::json::parse(text, keep_shallow);
    if (repeated) return Error{"the key " + json_text(*repeated) + " is given twice"};
    return value;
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
  if (out.size() <= kMaxQuotedBytes) return out;
  // A line quotes the start of a long value: enough to find it in the file.
  // The cut keeps whole characters and whole escapes.
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  if (const auto escape = out.rfind('\\', cut); escape != std::string::npos && cut - escape < 6) {
    // It opens an escape unless it is itself an escaped backslash.
    std::size_t start = escape;
    while (start > 0 && out[start - 1] == '\\') --start;
    if ((escape - start) % 2 == 0) cut = escape;
  }
  out.resize(cut);
  out += "\u2026";
  return out;
}

std::string path_text(const std::filesystem::path& file) {
  const auto utf8 = file.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace k7m::shell
