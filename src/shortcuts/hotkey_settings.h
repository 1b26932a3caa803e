// The user's own hotkeys, as the shell layer read them from the settings
// file (shell.h: HotkeysFromFile): the accelerators ("Ctrl+Alt+M") the file
// gives and what was wrong with it. Whatever is missing or unusable keeps
// the built-in combination, with one line that names the setting and the
// file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace k7m::hotkeys {

// One hotkey's combination, as the program registers it.
struct ChosenKey {
  std::string accelerator;
  // The combination as the menu names it.
  std::string shown;
  // From the settings file rather than built in.
  bool custom = false;
  // The setting's name and the file, for messages about a custom combination.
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

// Decides from what the file gives (a default HotkeysFromFile: no file).
HotkeyChoice choose_hotkeys(const shell::HotkeysFromFile& from_file);

// The same, with its lines written to the log.
HotkeyChoice load_hotkey_settings(const shell::HotkeysFromFile& from_file);

}  // namespace k7m::hotkeys
