// The tray menu as data: what the shell builds, top to bottom.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace k7m::menu {

inline constexpr std::string_view kShow = "show";
inline constexpr std::string_view kMute = "mute";
inline constexpr std::string_view kPtt = "ptt";
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kTop = "top";
inline constexpr std::string_view kAutostart = "autostart";
inline constexpr std::string_view kReload = "reload";
inline constexpr std::string_view kQuit = "quit";

// The keys the menu names for a hotkey: the built-in hotkey's display
// text, the text of the keys in force where they differ (`trigger`: the
// user's own, or other keys a desktop bound instead), or none at all where
// the desktop bound none: the menu never names keys that do nothing.
struct HotkeyKeys {
  bool bound = true;
  std::string trigger;  // empty: the hotkey's display text
};

// "<label>  (Ctrl+Shift+M)": the microphone entry keeps this suffix whatever
// its label says, as long as the keys are bound.
std::string microphone_item_text(std::string_view state_label, const HotkeyKeys& keys = {});
std::string microphone_label(const HotkeyKeys& keys = {});
std::string push_to_talk_label(const HotkeyKeys& keys = {});

// The eleven entries; `autostart_registered` sets the initial check mark.
std::vector<shell::MenuEntry> tray_menu_entries(bool autostart_registered,
                                                const HotkeyKeys& toggle_keys = {},
                                                const HotkeyKeys& push_to_talk_keys = {});

}  // namespace k7m::menu
