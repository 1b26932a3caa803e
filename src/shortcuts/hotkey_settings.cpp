#include "shortcuts/hotkey_settings.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "shell/accelerator.h"
#include "shell/common/graphics.h"
#include "shell/common/settings_json.h"
#include "shell/log.h"
#include "shortcuts/hotkey_text.h"

namespace k7m::hotkeys {
namespace {

ChosenKey built_in(std::string_view accelerator) {
  ChosenKey key;
  key.accelerator = std::string(accelerator);
  key.shown = display_text(accelerator);
  return key;
}

// A custom combination that every program would lose its key to: a plain
// letter or Space, also with Shift (capitals), is typing, not a shortcut.
// Function keys are meant to be used alone.
bool takes_typing(const shell::Accelerator& a) {
  const unsigned commanding = shell::kModCtrl | shell::kModAlt | shell::kModSuper;
  return (a.modifiers & commanding) == 0 && a.function_key == 0;
}

// A combination that text fields everywhere answer to: copy, cut, paste,
// undo, redo, select all, and moving or deleting by words. A global hotkey
// on it would take editing away from every other program.
bool takes_editing(const shell::Accelerator& a) {
  const unsigned others = shell::kModAlt | shell::kModSuper;
  if ((a.modifiers & shell::kModCtrl) == 0 || (a.modifiers & others) != 0) return false;
  switch (a.character) {
    case 'a':
    case 'c':
    case 'v':
    case 'x':
    case 'y':
    case 'z':
      return true;
    default:
      break;
  }
  switch (a.named) {
    case shell::NamedKey::Insert:
    case shell::NamedKey::Delete:
    case shell::NamedKey::Backspace:
    case shell::NamedKey::Home:
    case shell::NamedKey::End:
    case shell::NamedKey::Left:
    case shell::NamedKey::Right:
    case shell::NamedKey::Up:
    case shell::NamedKey::Down:
      return true;
    default:
      return false;
  }
}

// A file with many mistakes gets its first few named, and a count of the
// rest: a line per mistake would flood the log of a file gone wrong.
constexpr std::size_t kMaxProblemLines = 5;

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
      say("unknown key " + shell::json_text(name) +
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
    if (takes_editing(parsed.value())) {
      say(where + parsed.value().text +
          " is how text is edited in every program and would be taken from them" + stays);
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
  if (choice.problems.size() > kMaxProblemLines) {
    const std::size_t more = choice.problems.size() - kMaxProblemLines;
    choice.problems.resize(kMaxProblemLines);
    choice.problems.push_back(file + ": and " + std::to_string(more) + " more");
  }
  return choice;
}

HotkeyChoice load_hotkey_settings(const std::filesystem::path& file) {
  const std::string name = shell::path_text(file);
  HotkeyChoice choice = default_hotkeys();
  // No file: the built-in hotkeys, and nothing to say.
  if (auto text = shell::read_settings_text(file); !text) {
    choice.problems.push_back(name + ": cannot be read (" + text.error() +
                              "); the built-in hotkeys stay");
  } else if (text.value()) {
    choice = choose_hotkeys(*text.value(), name);
  }
  for (const std::string& line : choice.problems) shell::log_line(line);
  return choice;
}

}  // namespace k7m::hotkeys
