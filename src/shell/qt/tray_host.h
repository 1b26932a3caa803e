// Whether the desktop has a tray to show the icon in, asked without Qt.
// Qt decides once per process whether its icon speaks StatusNotifierItem
// (QGenericUnixTheme caches the answer at the first QSystemTrayIcon or
// isSystemTrayAvailable() call), so the client asks these first and lets Qt
// look only when a tray is there.
#pragma once

namespace k7m::shell::qt {

// A StatusNotifierItem host is registered with the watcher
// (org.kde.StatusNotifierWatcher's IsStatusNotifierHostRegistered).
bool status_notifier_host_present();

// An XEmbed system tray owns the _NET_SYSTEM_TRAY_S<screen> selection
// (https://specifications.freedesktop.org/systemtray-spec/latest/); false
// off X11.
bool xembed_tray_present();

}  // namespace k7m::shell::qt
