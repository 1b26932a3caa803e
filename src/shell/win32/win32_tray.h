// The tray on Windows: one notification-area icon per TrayIconSpec
// (Shell_NotifyIconW with NOTIFYICON_VERSION_4) and its popup menu.
// No Windows type leaks out of this header.
#pragma once

#include <functional>
#include <memory>

#include "shell/shell.h"

namespace k7m::shell::win32 {

// Creating, changing and destroying the tray, its menus, items and icons
// happens on the thread that runs the message loop: each icon gets a hidden
// window of its own on that thread, which receives the icon's notifications,
// the menu's commands and the taskbar's restart broadcast. An icon the
// notification area refuses still exists (create_tray_icon succeeds, its
// tooltip and menu are kept): it is offered again until it is taken, and one
// line on standard error says so. `tray_host_changed` hears every answer
// of the notification area: true when it took the icon, false when it
// refused it.
std::unique_ptr<Tray> make_tray(App& app, std::function<void(bool)> tray_host_changed);

}  // namespace k7m::shell::win32
