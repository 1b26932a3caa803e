// The tray icon, its menu and the menu items whose state changes at run time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "tray/menu_model.h"

namespace k7m {

// Kept in the app's state store; handlers change the live menu through it.
struct TrayItemHandles {
  std::shared_ptr<shell::MenuItem> microphone;
  std::shared_ptr<shell::MenuItem> always_on_top;
  std::shared_ptr<shell::MenuItem> launch_at_login;
  std::shared_ptr<shell::MenuItem> push_to_talk;
  // The keys the desktop bound for the hotkeys, where it binds them itself.
  menu::HotkeyKeys toggle_keys;
  menu::HotkeyKeys push_to_talk_keys;
};

shell::Status create_tray(shell::App& app);

// The page reports its call state through the title.
void on_title_changed(shell::Window& window, const std::string& title);

// The desktop bound a hotkey (`keys`: see BindingListener in
// shortcuts/hotkeys.h): the menu names the keys it bound, or none.
void on_hotkey_binding(shell::App& app, const std::string& accelerator,
                       const std::optional<std::string>& keys);

}  // namespace k7m
