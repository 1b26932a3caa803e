// Whether the desktop has a tray to show the icon in, followed for as long
// as the program runs: panels crash, restart and come late at a login. Qt
// decides once per process whether its icon speaks StatusNotifierItem
// (QGenericUnixTheme caches the answer at the first QSystemTrayIcon or
// isSystemTrayAvailable() call) and offers no signal when a tray comes or
// goes, so the client follows both kinds itself and lets Qt look only when
// a tray is there. Nothing here waits for another program to answer: the
// main thread carries the hotkeys and the page.
#pragma once

#include <functional>
#include <memory>

namespace k7m::shell::qt {

// A StatusNotifierItem host is registered with the watcher
// (org.kde.StatusNotifierWatcher's IsStatusNotifierHostRegistered, its
// StatusNotifierHostRegistered and ...Unregistered signals, and the owner of
// its bus name). `changed` runs on the main thread whenever present() may
// have changed.
class StatusNotifierHostWatch {
 public:
  explicit StatusNotifierHostWatch(std::function<void()> changed);
  ~StatusNotifierHostWatch();
  StatusNotifierHostWatch(const StatusNotifierHostWatch&) = delete;
  StatusNotifierHostWatch& operator=(const StatusNotifierHostWatch&) = delete;
  bool present() const;
  // Nobody owns the watcher's name, or its owner answered the latest
  // question: Qt's first tray icon asks the watcher itself, blocking the
  // main thread until it answers, so no icon is made before this holds.
  bool settled() const;

  class Follower;

 private:
  std::unique_ptr<Follower> follower_;
};

// An XEmbed system tray owns the _NET_SYSTEM_TRAY_S<screen> selection
// (https://specifications.freedesktop.org/systemtray-spec/latest/); never
// present off X11. `changed` as above.
class XEmbedTrayWatch {
 public:
  explicit XEmbedTrayWatch(std::function<void()> changed);
  ~XEmbedTrayWatch();
  XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
  XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;
  bool present() const;

  class Follower;

 private:
  std::unique_ptr<Follower> follower_;
};

}  // namespace k7m::shell::qt
