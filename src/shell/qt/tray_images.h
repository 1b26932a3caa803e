// The tray's looks as PNG files built into the program (icons/tray/, made
// by tools/make-icons.sh), every size of every look.
#pragma once

#include <span>
#include <string_view>

namespace k7m::shell::qt {

struct TrayImage {
  std::string_view look;  // "idle", "mic-on", "mic-off", "talking"
  int size = 0;           // pixels square
  std::string_view png;
};

std::span<const TrayImage> tray_images();

}  // namespace k7m::shell::qt
