// The tray icon, its menu and the menu items whose state changes at run time.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace k7m {

// Kept in the app's state store; handlers change the live menu through it.
struct TrayItemHandles {
  std::shared_ptr<shell::MenuItem> microphone;
  std::shared_ptr<shell::MenuItem> always_on_top;
  std::shared_ptr<shell::MenuItem> launch_at_login;
};

shell::Status create_tray(shell::App& app);

// The page reports its call state through the title.
void on_title_changed(shell::Window& window, const std::string& title);

}  // namespace k7m
