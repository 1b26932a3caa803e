// The two system-wide hotkeys and what they hand to the page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace k7m {

// Hears which keys a desktop that binds them itself bound for a hotkey, each
// time that is known or changes: its own text for them where they are not
// the ones asked for, empty where they are, nothing where it bound none.
using BindingListener = std::function<void(shell::App&, const std::string& accelerator,
                                           const std::optional<std::string>& keys)>;

// Failures write one line to standard error and never fail the setup step,
// also when the desktop refuses the keys later.
void register_hotkeys(shell::App& app, BindingListener on_binding = nullptr);

void on_toggle_hotkey(shell::App& app, const std::string& hotkey, shell::HotkeyState state);
void on_push_to_talk_hotkey(shell::App& app, const std::string& hotkey, shell::HotkeyState state);

}  // namespace k7m
