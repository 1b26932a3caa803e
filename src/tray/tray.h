// The tray icon, its menu and the menu items whose state changes at run time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "tray/call_status.h"
#include "tray/menu_model.h"

namespace k7m {

// Kept in the app's state store; handlers change the live menu through it.
struct TrayItemHandles {
  std::shared_ptr<shell::MenuItem> microphone;
  std::shared_ptr<shell::MenuItem> always_on_top;
  std::shared_ptr<shell::MenuItem> launch_at_login;
  std::shared_ptr<shell::MenuItem> push_to_talk;
  // The keys in force for the hotkeys.
  menu::HotkeyKeys toggle_keys;
  menu::HotkeyKeys push_to_talk_keys;
  // What the tray icon's look is made of: the call state of the latest
  // title, and push-to-talk held.
  CallState call = CallState::None;
  bool push_to_talk_held = false;
};

// `toggle_keys` and `push_to_talk_keys`: the keys the menu names at first.
shell::Status create_tray(shell::App& app, const menu::HotkeyKeys& toggle_keys = {},
                          const menu::HotkeyKeys& push_to_talk_keys = {});

// The page reports its call state through the title.
void on_title_changed(shell::Window& window, const std::string& title);

// The keys in force for a hotkey changed (`hotkey`, `keys`: see
// BindingListener in shortcuts/hotkeys.h): the menu names them, or none.
void on_hotkey_binding(shell::App& app, std::string_view hotkey,
                       const std::optional<std::string>& keys);

// Push-to-talk went down or up: the tray icon shows it during a call.
void on_push_to_talk_held(shell::App& app, bool held);

}  // namespace k7m
