#include "shortcuts/hotkey_settings.h"

#include <cstdio>

#include "shell/accelerator.h"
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

HotkeyChoice choose_hotkeys(const shell::HotkeysFromFile& from_file) {
  HotkeyChoice choice = default_hotkeys();
  const std::string& file = from_file.file;
  auto say = [&](const std::string& line) { choice.problems.push_back(file + ": " + line); };
  if (!from_file.unusable.empty()) {
    say(from_file.unusable + "; the built-in hotkeys stay");
    return choice;
  }
  for (const std::string& line : from_file.unknown_keys) say(line);

  auto take = [&](const shell::HotkeyFromFile& setting, ChosenKey& key) {
    const std::string stays = "; " + key.shown + " stays";
    const std::string where = "\"" + setting.name + "\": ";
    if (!setting.problem.empty()) {
      say(where + setting.problem + stays);
      return;
    }
    if (!setting.accelerator) return;
    const std::string& accelerator = *setting.accelerator;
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
    key.setting = setting.name;
    key.file = file;
  };
  take(from_file.toggle_mute, choice.toggle);
  take(from_file.push_to_talk, choice.push_to_talk);

  // One combination cannot do both; the one the file sets gives way.
  const auto canonical = [](const ChosenKey& key) {
    auto parsed = shell::parse_accelerator(key.accelerator);
    return parsed ? parsed.value().text : key.accelerator;
  };
  if (canonical(choice.toggle) == canonical(choice.push_to_talk)) {
    const bool ptt_gives_way = choice.push_to_talk.custom;
    ChosenKey& loser = ptt_gives_way ? choice.push_to_talk : choice.toggle;
    const ChosenKey& winner = ptt_gives_way ? choice.toggle : choice.push_to_talk;
    const std::string& setting =
        ptt_gives_way ? from_file.push_to_talk.name : from_file.toggle_mute.name;
    const std::string& other =
        ptt_gives_way ? from_file.toggle_mute.name : from_file.push_to_talk.name;
    loser = built_in(ptt_gives_way ? kPushToTalkHotkey : kToggleHotkey);
    say("\"" + setting + "\": " + winner.shown + " is the " + other + " hotkey already; " +
        loser.shown + " stays");
  }
  if (choice.problems.size() > kMaxProblemLines) {
    const std::size_t more = choice.problems.size() - kMaxProblemLines;
    choice.problems.resize(kMaxProblemLines);
    choice.problems.push_back(file + ": and " + std::to_string(more) + " more");
  }
  return choice;
}

HotkeyChoice load_hotkey_settings(const shell::HotkeysFromFile& from_file) {
  HotkeyChoice choice = choose_hotkeys(from_file);
  for (const std::string& line : choice.problems) shell::log_line(line);
  return choice;
}

}  // namespace k7m::hotkeys
