// The meeting window on Windows: a top-level window whose client area is one
// WebView2 controller. It turns the window's messages into WindowBase's
// calls; the web view's events go there through webview2_view.h.
#pragma once

#include <memory>

#include "shell/common/window_base.h"

namespace k7m::shell::win32 {

class Win32App;

// Creates the native window, hidden. Opening it (WindowBase::open_impl)
// shows it unless it is to start hidden, then starts the web view, waits
// (dispatching messages) until it exists and starts loading the start URL;
// any failure there, a missing WebView2 runtime included, is its error.
Result<std::unique_ptr<WindowBase>> create_win32_window(Win32App& app, WindowSpec spec);

}  // namespace k7m::shell::win32
