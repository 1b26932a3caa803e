// The user's own hotkeys: "settings.json" in the program's configuration
// folder, an object whose keys "toggle_mute" and "push_to_talk" hold
// accelerators ("Ctrl+Alt+M"). Whatever is missing or wrong keeps the
// built-in combination, with one line that names the key and the file. The
// same file's "graphics" is the shell's (shell/common/graphics.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace k7m::hotkeys {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kToggleSetting = "toggle_mute";
inline constexpr std::string_view kPushToTalkSetting = "push_to_talk";

// One hotkey's combination, as the program registers it.
struct ChosenKey {
  std::string accelerator;
  // The combination as the menu names it.
  std::string shown;
  // From the settings file rather than built in.
  bool custom = false;
  // The settings key and the file, for messages about a custom combination.
  std::string setting;
  std::string file;
};

struct HotkeyChoice {
  ChosenKey toggle;
  ChosenKey push_to_talk;
  // One line each, without the line end, for standard error.
  std::vector<std::string> problems;
};

// The built-in combinations.
HotkeyChoice default_hotkeys();

// Decides from the file's text (nothing: there is no file); `file` names it
// in the lines. An empty file is no settings at all.
HotkeyChoice choose_hotkeys(const std::optional<std::string>& text, const std::string& file);

// Decides from the file as read at start; a file that cannot be read counts
// as none, with a line saying why. The lines go to the log.
HotkeyChoice load_hotkey_settings(const shell::SettingsFile& settings);

}  // namespace k7m::hotkeys
