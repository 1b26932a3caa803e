// The frame the window manager puts around a top-level window, learnt
// before the window is mapped, so that the first placement can fit the
// whole frame, not a guess of it, into the work area. No X11 type or
// macro leaks out of this header.
#pragma once

#include <chrono>
#include <optional>

namespace k7m::shell::qt {

// Border widths in X11 (physical) pixels.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Asks the window manager what frame it would put around a normal
// top-level window, before any is mapped: _NET_REQUEST_FRAME_EXTENTS for an
// unmapped window of its own, then its _NET_FRAME_EXTENTS, waiting at most
// `wait` for the answer. Nothing off X11, where the window manager does not
// list the request in _NET_SUPPORTED, or where it does not answer in time.
std::optional<FrameExtents> requested_frame_extents(std::chrono::milliseconds wait);

}  // namespace k7m::shell::qt
