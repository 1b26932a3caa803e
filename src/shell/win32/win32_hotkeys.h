// System-wide key combinations on Windows: RegisterHotKey for the press,
// the key's own state for the release. No Windows type leaks out of this
// header.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace k7m::shell::win32 {

// Register, use and destroy on the thread that runs the message loop: the
// combinations belong to a message-only window of that thread. Handlers run
// on that thread too, the press first and its release after it; the release
// is noticed by a thread of the component, which runs only while a
// combination is held. A combination that the system refuses (another
// program holds it, say) fails with the system's description.
std::unique_ptr<Hotkeys> make_hotkeys(App& app);

}  // namespace k7m::shell::win32
