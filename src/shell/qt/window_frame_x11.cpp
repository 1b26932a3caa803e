#include <poll.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <cerrno>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "shell/qt/window_frame.h"
#include "shell/qt/x11_connection.h"

namespace k7m::shell::qt {
namespace {

bool supported(Display* dpy, Atom wanted) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom net_supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), net_supported, 0, 4096, False, XA_ATOM,
                         &type, &format, &count, &after, &data) != Success) {
    return false;
  }
  bool found = false;
  if (type == XA_ATOM && format == 32 && data != nullptr) {
    // Format 32 comes back as longs (XGetWindowProperty(3)).
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

std::optional<FrameExtents> read_extents(Display* dpy, Window window, Atom extents) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<FrameExtents> out;
  if (type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr) {
    const auto* v = reinterpret_cast<const long*>(data);
    // A frame wider than a screen is no answer to trust.
    constexpr long kMost = 4096;
    bool sane = true;
    for (int i = 0; i < 4; ++i) sane = sane && v[i] >= 0 && v[i] <= kMost;
    if (sane) {
      out = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                         static_cast<int>(v[3])};
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Whether the extents changed on `window` within the wait.
bool wait_for_property(Display* dpy, Window window, Atom extents,
                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == PropertyNotify && event.xproperty.window == window &&
          event.xproperty.atom == extents) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<FrameExtents> requested_frame_extents(std::chrono::milliseconds wait) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
  // The display Qt is on, even when it came from -display rather than DISPLAY.
  std::string name;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    if (Display* qt_display = x11->display()) name = DisplayString(qt_display);
  }
  X11Connection connection(name);
  Display* dpy = connection.get();
  if (dpy == nullptr) return std::nullopt;
  const Atom request = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
  const Atom extents = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
  // A window manager that does not list the request may never answer it.
  if (!supported(dpy, request)) return std::nullopt;

  // A stand-in of the same kind as the meeting window, never mapped, asked
  // about instead of the real one: the answer lands on the window asked
  // about, and Qt, finding frame extents on a window it has not shown yet,
  // would place that window by its client area instead of its frame.
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window window =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWEventMask, &attributes);
  const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom normal = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  XChangeProperty(dpy, window, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&normal), 1);

  // "A Client whose window has not yet been mapped can request of the
  // Window Manager an estimate of the frame size it will allocate for the
  // window", sent to the root as _NET_REQUEST_FRAME_EXTENTS.
  // https://specifications.freedesktop.org/wm-spec/latest/ar01s04.html
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = request;
  message.xclient.format = 32;
  XSendEvent(dpy, DefaultRootWindow(dpy), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XFlush(dpy);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<FrameExtents> out;
  if (wait_for_property(dpy, window, extents, deadline)) out = read_extents(dpy, window, extents);
  XDestroyWindow(dpy, window);
  return out;
}

}  // namespace k7m::shell::qt
