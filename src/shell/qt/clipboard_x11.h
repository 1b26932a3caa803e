// Reading the CLIPBOARD selection's text off the main thread. The owner is
// another program that may answer late or never, and Qt's own read blocks
// the event loop while it waits. No X11 type or macro leaks out of this header.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace k7m::shell::qt {

class X11ClipboardReader {
 public:
  using Done = std::function<void(Result<std::string>)>;

  // Reads from the display Qt is on, even when it came from -display rather
  // than DISPLAY. Needs a QGuiApplication on the "xcb" platform.
  X11ClipboardReader();
  // Stops and joins a running read; no `done` runs afterwards. Call on the
  // main thread.
  ~X11ClipboardReader();

  X11ClipboardReader(const X11ClipboardReader&) = delete;
  X11ClipboardReader& operator=(const X11ClipboardReader&) = delete;

  // Asks the owner for UTF8_STRING on a connection and thread of its own and
  // hands the text to `done` on the Qt main thread. An owner that sends
  // nothing for 2 s (per chunk of a large text) gives an error; text beyond
  // 16 MiB is cut off. Reads asked for while one runs share its result.
  // Call on the main thread.
  void read(Done done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace k7m::shell::qt
