// What the tray menu's entries and clicks on the tray icon do.
#pragma once

#include "shell/shell.h"

namespace k7m {

void on_menu_command(shell::App& app, const shell::MenuEvent& event);
void on_tray_event(shell::TrayIcon& icon, const shell::TrayEvent& event);

}  // namespace k7m
