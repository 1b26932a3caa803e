// Reading the call state back out of the page title.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace k7m {

enum class CallState { None, MicOn, MicOff };

// The two phrases are searched anywhere, case-sensitively, the muted one
// first.
CallState call_state(std::string_view title);

// The action the microphone entry offers for this title.
std::string_view microphone_state_label(std::string_view title);

// What the tray icon shows: the call state, and push-to-talk held as its
// own look while in a call (out of a call the keys open nothing).
shell::TrayLook tray_look(CallState call, bool push_to_talk_held);

}  // namespace k7m
