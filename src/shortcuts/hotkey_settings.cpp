#include "shortcuts/hotkey_settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shell/accelerator.h"
#include "shell/common/graphics.h"
#include "shell/common/settings_json.h"
#include "shortcuts/hotkey_text.h"

namespace k7m::hotkeys {
namespace {

ChosenKey built_in(std::string_view accelerator) {
  ChosenKey key;
  key.accelerator = std::string(accelerator);
  key.shown = display_text(accelerator);
  return key;
}

// JSON text from the file goes into one line on standard error: control
// characters are escaped, and the dump keeps it on one line.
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

// A custom combination that every program would lose its key to: a plain
// letter or Space, also with Shift (capitals), is typing, not a shortcut.
// Function keys are meant to be used alone.
bool takes_typing(const shell::Accelerator& a) {
  const unsigned commanding = shell::kModCtrl | shell::kModAlt | shell::kModSuper;
  return (a.modifiers & commanding) == 0 && a.function_key == 0;
}

}  // namespace

HotkeyChoice default_hotkeys() {
  HotkeyChoice choice;
  choice.toggle = built_in(kToggleHotkey);
  choice.push_to_talk = built_in(kPushToTalkHotkey);
  return choice;
}

HotkeyChoice choose_hotkeys(const std::optional<std::string>& text, const std::string& file) {
  HotkeyChoice choice = default_hotkeys();
  if (!text) return choice;
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return choice;
  auto say = [&](const std::string& line) { choice.problems.push_back(file + ": " + line); };

  auto read = shell::parse_settings_json(*text);
  if (!read) {
    say(read.error() + "; the built-in hotkeys stay");
    return choice;
  }
  const nlohmann::json& settings = read.value();
  if (!settings.is_object()) {
    say("expected a JSON object such as {\"toggle_mute\": \"Ctrl+Alt+M\"}; the built-in "
        "hotkeys stay");
    return choice;
  }
  for (const auto& [name, value] : settings.items()) {
    // "graphics" belongs to the shell, which reads it from the same file.
    if (name != kToggleSetting && name != kPushToTalkSetting &&
        name != shell::kGraphicsSettingKey) {
      say("unknown key " + json_text(name) +
          " ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")");
    }
  }

  auto take = [&](std::string_view setting, ChosenKey& key) {
    const auto found = settings.find(std::string(setting));
    if (found == settings.end()) return;
    const std::string stays = "; " + key.shown + " stays";
    const std::string where = "\"" + std::string(setting) + "\": ";
    if (!found->is_string()) {
      say(where + "expected an accelerator text such as \"Ctrl+Alt+M\", found a JSON " +
          found->type_name() + stays);
      return;
    }
    const std::string accelerator = found->get<std::string>();
    auto parsed = shell::parse_accelerator(accelerator);
    if (!parsed) {
      say(where + parsed.error() + stays);
      return;
    }
    if (takes_typing(parsed.value())) {
      say(where + parsed.value().text +
          " has no Ctrl, Alt or Super and would take the key from every program" + stays);
      return;
    }
    key.accelerator = accelerator;
    key.shown = parsed.value().text;
    key.custom = true;
    key.setting = std::string(setting);
    key.file = file;
  };
  take(kToggleSetting, choice.toggle);
  take(kPushToTalkSetting, choice.push_to_talk);

  // One combination cannot do both; the one the file sets gives way.
  const auto canonical = [](const ChosenKey& key) {
    auto parsed = shell::parse_accelerator(key.accelerator);
    return parsed ? parsed.value().text : key.accelerator;
  };
  if (canonical(choice.toggle) == canonical(choice.push_to_talk)) {
    const bool ptt_gives_way = choice.push_to_talk.custom;
    ChosenKey& loser = ptt_gives_way ? choice.push_to_talk : choice.toggle;
    const ChosenKey& winner = ptt_gives_way ? choice.toggle : choice.push_to_talk;
    const std::string_view setting = ptt_gives_way ? kPushToTalkSetting : kToggleSetting;
    const std::string_view other = ptt_gives_way ? kToggleSetting : kPushToTalkSetting;
    loser = built_in(ptt_gives_way ? kPushToTalkHotkey : kToggleHotkey);
    say("\"" + std::string(setting) + "\": " + winner.shown + " is the " + std::string(other) +
        " hotkey already; " + loser.shown + " stays");
  }
  return choice;
}

HotkeyChoice load_hotkey_settings(const std::filesystem::path& file) {
  const std::string name = path_text(file);
  HotkeyChoice choice = default_hotkeys();
  auto unreadable = [&](const std::string& why) {
    choice.problems.push_back(name + ": cannot be read (" + why + "); the built-in hotkeys stay");
  };
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    // No file: the built-in hotkeys, and nothing to say.
  } else if (error) {
    unreadable(error.message());
  } else if (status.type() == std::filesystem::file_type::directory) {
    unreadable("it is a folder");
  } else if (std::ifstream in(file, std::ios::binary); !in) {
    unreadable("it cannot be opened");
  } else {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
      unreadable("reading failed");
    } else {
      choice = choose_hotkeys(text, name);
    }
  }
  for (const std::string& line : choice.problems) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return choice;
}

}  // namespace k7m::hotkeys
