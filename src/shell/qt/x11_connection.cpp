/*
 * Ties an Xlib display to an object's lifetime; a failed open leaves null, never closed.
 */
#include "shell/qt/x11_connection.h"

#include <X11/Xlib.h>

namespace k7m::shell::qt {

X11Connection::X11Connection(const std::string& name)
    : dpy_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {}

X11Connection::~X11Connection() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

}  // namespace k7m::shell::qt
