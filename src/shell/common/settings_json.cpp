#include "shell/common/settings_json.h"

#include <optional>
#include <set>
#include <string>

#include "shell/atomic_file.h"
#include "shell/common/graphics.h"
#include "shell/user_config.h"

namespace k7m::shell {

Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file) {
  return read_small_file(file, kMaxSettingsBytes);
}

UserSettings read_settings_file(const std::filesystem::path& file) {
  auto text = read_settings_text(file);
  if (!text) {
    UserSettings settings = parse_user_settings(std::nullopt, path_text(file));
    settings.hotkeys.unusable = "cannot be read (" + text.error() + ")";
    return settings;
  }
  return parse_user_settings(text.value(), path_text(file));
}

UserSettings read_user_settings(const std::filesystem::path& config_dir) {
  return read_settings_file(config_dir / kSettingsFileName);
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

namespace {

constexpr std::string_view kToggleMuteKey = "toggle_mute";
constexpr std::string_view kPushToTalkKey = "push_to_talk";
constexpr std::string_view kGraphicsKey = "graphics";

HotkeyFromFile hotkey_from(const nlohmann::json& settings, std::string_view key) {
  HotkeyFromFile hotkey;
  hotkey.name = std::string(key);
  const auto found = settings.find(hotkey.name);
  if (found == settings.end()) return hotkey;
  if (!found->is_string()) {
    hotkey.problem = "expected an accelerator text such as \"Ctrl+Alt+M\", found a JSON " +
                     std::string(found->type_name());
    return hotkey;
  }
  hotkey.accelerator = found->get<std::string>();
  return hotkey;
}

GraphicsFromFile graphics_from(const nlohmann::json& settings, const std::string& file) {
  GraphicsFromFile graphics;
  const auto found = settings.find(std::string(kGraphicsKey));
  if (found == settings.end()) return graphics;
  if (found->is_string()) {
    const std::string value = found->get<std::string>();
    for (GraphicsSetting setting :
         {GraphicsSetting::Auto, GraphicsSetting::Software, GraphicsSetting::Gpu}) {
      if (value == graphics_setting_name(setting)) {
        graphics.setting = setting;
        return graphics;
      }
    }
  }
  graphics.problem = file + ": \"graphics\": expected \"auto\", \"software\" or \"gpu\", found " +
                     json_text(*found) + "; \"auto\" is used";
  return graphics;
}

}  // namespace

UserSettings parse_user_settings(const std::optional<std::string>& text, const std::string& file) {
  UserSettings settings;
  settings.hotkeys.file = file;
  settings.hotkeys.toggle_mute.name = std::string(kToggleMuteKey);
  settings.hotkeys.push_to_talk.name = std::string(kPushToTalkKey);
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return settings;
  // A file that is no JSON object is named once, by the hotkeys' lines:
  // the graphics stay on "auto" without a line of their own.
  auto parsed = parse_settings_json(*text);
  if (!parsed) {
    settings.hotkeys.unusable = parsed.error();
    return settings;
  }
  const nlohmann::json& values = parsed.value();
  if (!values.is_object()) {
    settings.hotkeys.unusable =
        "expected a JSON object such as {\"toggle_mute\": \"Ctrl+Alt+M\"}";
    return settings;
  }
  for (const auto& [name, value] : values.items()) {
    if (name != kToggleMuteKey && name != kPushToTalkKey && name != kGraphicsKey) {
      settings.hotkeys.unknown_keys.push_back(
          "unknown key " + json_text(name) +
          " ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")");
    }
  }
  settings.hotkeys.toggle_mute = hotkey_from(values, kToggleMuteKey);
  settings.hotkeys.push_to_talk = hotkey_from(values, kPushToTalkKey);
  settings.graphics = graphics_from(values, file);
  return settings;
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
