// The only scripts the native side hands to the meeting page. Each but the
// reload begins with a guard so it is inert where the bridge is absent.
#pragma once

#include <string>
#include <string_view>

namespace k7m::page_commands {

inline constexpr std::string_view kToggleMute = "window.__k7m && __k7m.toggleMute()";
inline constexpr std::string_view kPttDown = "window.__k7m && __k7m.pttDown()";
inline constexpr std::string_view kPttUp = "window.__k7m && __k7m.pttUp()";

// `room_code` must be a valid room code; anything else yields an empty
// string, so no caller can smuggle script text into the page.
std::string join(std::string_view room_code);
std::string status_no_link();
std::string reload();

}  // namespace k7m::page_commands
