// The two system-wide hotkeys and what they hand to the page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "shortcuts/hotkey_settings.h"

namespace k7m {

// Hears which keys are in force for a hotkey (`hotkey`: hotkeys::kToggleId
// or hotkeys::kPushToTalkId), each time that is known or changes: their text
// for the menu, or nothing where a desktop that binds keys itself bound none.
using BindingListener = std::function<void(shell::App&, std::string_view hotkey,
                                           const std::optional<std::string>& keys)>;
// Hears push-to-talk go down (true) and up again (false).
using HoldListener = std::function<void(shell::App&, bool held)>;

struct HotkeyListeners {
  BindingListener on_binding;
  HoldListener on_push_to_talk_held;
};

// Failures write one line to standard error and never fail the setup step,
// also when the desktop refuses the keys later. A combination from the
// settings file that cannot be had gives way to the built-in one.
// `listeners.on_binding` hears about both hotkeys before this returns (the
// keys in force, or none: not had, or not bound by the desktop yet) and
// again whenever that changes, so the menu names keys only while they work.
void register_hotkeys(shell::App& app,
                      const hotkeys::HotkeyChoice& keys = hotkeys::default_hotkeys(),
                      HotkeyListeners listeners = {});

void on_toggle_hotkey(shell::App& app, const std::string& hotkey, shell::HotkeyState state);
void on_push_to_talk_hotkey(shell::App& app, const std::string& hotkey, shell::HotkeyState state);

}  // namespace k7m
