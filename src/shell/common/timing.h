// How long a shell waits on other programs: the same on every platform, so
// the program behaves alike whichever shell runs it.
#pragma once

#include <chrono>

namespace k7m::shell {

// A clipboard owner that has not answered by then never will, as far as the
// user is concerned: the read ends as an error.
inline constexpr std::chrono::milliseconds kClipboardDeadline{std::chrono::seconds(2)};
// A later launch waits this long for the running copy to take its hand-over
// (or to finish starting, when both start together).
inline constexpr std::chrono::milliseconds kInstanceWait{std::chrono::seconds(10)};
// The running copy drops a hand-over connection that has not delivered its
// message by then.
inline constexpr std::chrono::milliseconds kHandoverReadTimeout{std::chrono::seconds(5)};
// A window started hidden waits this long for a tray before it comes to the
// task bar: at a login the panel often comes a few seconds after the client.
inline constexpr std::chrono::milliseconds kTrayGrace{std::chrono::seconds(10)};

}  // namespace k7m::shell
