// The system's word that its connectivity changed, on Windows.
#pragma once

#include <functional>
#include <memory>

#include "shell/shell.h"

namespace k7m::shell::win32 {

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// `on_change` on a thread of the system's, at each change to a state with
// some connectivity; no call comes in once the watch is destroyed. An error
// where the system has no such notice (before Windows 10 2004, Wine).
Result<std::unique_ptr<NetworkWatch>> watch_network(std::function<void()> on_change);

}  // namespace k7m::shell::win32
