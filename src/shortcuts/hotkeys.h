// The two system-wide hotkeys and what they hand to the page.
#pragma once

#include <string>

#include "shell/shell.h"

namespace k7m {

// Failures write one line to standard error and never fail the setup step.
void register_hotkeys(shell::App& app);

void on_toggle_hotkey(shell::App& app, const std::string& hotkey, shell::HotkeyState state);
void on_push_to_talk_hotkey(shell::App& app, const std::string& hotkey, shell::HotkeyState state);

}  // namespace k7m
