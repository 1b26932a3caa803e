// The tray on Windows: one notification-area icon per TrayIconSpec
// (Shell_NotifyIconW with NOTIFYICON_VERSION_4) and its popup menu.
// No Windows type leaks out of this header.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace k7m::shell::win32 {

// Creating, changing and destroying the tray, its menus, items and icons
// happens on the thread that runs the message loop: each icon gets a hidden
// window of its own on that thread, which receives the icon's notifications,
// the menu's commands and the taskbar's restart broadcast.
std::unique_ptr<Tray> make_tray(App& app);

}  // namespace k7m::shell::win32
