#pragma once

#include <string>
#include <string_view>

namespace k7m::hotkeys {

inline constexpr std::string_view kToggleHotkey = "CmdOrCtrl+Shift+M";
inline constexpr std::string_view kPushToTalkHotkey = "CmdOrCtrl+Shift+Space";

// How a hotkey string reads in the menu: "CmdOrCtrl" becomes "Ctrl",
// case-sensitively; nothing else is translated.
std::string display_text(std::string_view accelerator);

}  // namespace k7m::hotkeys
