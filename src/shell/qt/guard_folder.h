// The folder that holds the single-instance lock and the hand-over socket:
// one only this user can enter, and the same one for every copy the user
// starts, so that they meet there.
//   $XDG_RUNTIME_DIR/<identifier>/        (created 0700)
//   /tmp/<identifier>-<euid>/             (when XDG_RUNTIME_DIR is not set)
//   <state home>/<identifier>/instance/   (when the first choice is refused)
#pragma once

#include <string>

#include "shell/shell.h"

namespace k7m::shell::qt {

// The folder, created if missing and checked; an error when the identifier
// is no plain name or no candidate can be trusted. A fallback from the
// desktop's intended place writes one line to the log.
Result<std::string> guard_folder(const std::string& identifier);

}  // namespace k7m::shell::qt
