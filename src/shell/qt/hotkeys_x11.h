// System-wide key combinations on an X11 display: one press notification per
// press and one release notification when the combination's key is up again.
// No X11 type or macro leaks out of this header.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace k7m::shell::qt {

class X11Hotkeys {
 public:
  // true for the press, false for the release. Both run on the Qt main
  // thread, the release always after its press.
  using Listener = std::function<void(bool pressed)>;

  // Needs a QGuiApplication running on the "xcb" platform; anywhere else
  // (Wayland, no display) the error says why system-wide shortcuts are not
  // available. Opens a connection of its own and a thread that waits on it.
  static Result<std::unique_ptr<X11Hotkeys>> open();

  // Releases every combination, stops the thread and closes the connection.
  // Call on the main thread, before the QGuiApplication goes; no listener
  // runs afterwards.
  ~X11Hotkeys();

  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Parses `accelerator` (see accelerator.h) and takes the combination on the
  // physical key that produces its key on a US keyboard, whatever layout is
  // active and whatever the state of Caps Lock, Num Lock and Scroll Lock.
  // Waits for the X server's answer; a combination that another program
  // holds fails with a description naming it and leaves nothing taken.
  // Call on the main thread.
  Status register_hotkey(const std::string& accelerator, Listener listener);

 private:
  struct Impl;
  explicit X11Hotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace k7m::shell::qt
