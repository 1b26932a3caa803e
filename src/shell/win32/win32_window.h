// The meeting window on Windows: a top-level window whose client area is one
// WebView2 controller.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace k7m::shell::win32 {

class Win32App;

class Win32Window : public Window {
 public:
  // The HWND.
  virtual void* native_handle() const = 0;
};

// Creates the native window (hidden), applies the remembered placement,
// shows it unless it is to start hidden, then starts the web view, waits
// (dispatching messages) until it exists and starts loading the start URL.
// Any failure, a missing WebView2 runtime included, comes back as the error.
Result<std::unique_ptr<Win32Window>> create_meeting_window(Win32App& app, WindowSpec spec);

}  // namespace k7m::shell::win32
