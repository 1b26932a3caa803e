#pragma once

#include <string>

// Xlib's type behind `Display` (typedef struct _XDisplay Display in
// X11/Xlib.h), declared here so that this header brings in none of Xlib's
// macros.
struct _XDisplay;

namespace k7m::shell::qt {

// A connection of our own to an X display, closed with the object. Events
// read on it are never taken from Qt's connection.
class X11Connection {
 public:
  // An empty name opens $DISPLAY (XOpenDisplay(3)).
  explicit X11Connection(const std::string& name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // Null when the display could not be opened.
  _XDisplay* get() const { return dpy_; }

 private:
  _XDisplay* dpy_;
};

}  // namespace k7m::shell::qt
