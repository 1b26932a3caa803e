// The token a later launch brings (xdg-activation on Wayland) handed to the
// window that takes the focus for it.
//
// Qt's Wayland plugin takes the token from the environment variable
// XDG_ACTIVATION_TOKEN when a window asks for activation, and removes the
// variable once it used it; Qt offers no other way in. The variable is
// therefore set only around that one call, on the main thread, and exists
// from before any thread starts, so that setting it replaces a value instead
// of growing the process's array of variables under a thread that may be
// reading it (setenv(3), getenv(3): neither is safe against the other).
#pragma once

#include <functional>
#include <string>

namespace k7m::shell::qt {

// To be called before any thread starts: makes the variable exist (empty
// when this launch brought no token; Qt's plugin takes an empty one for none).
void reserve_activation_variable();

// Runs `activate` with `token` where Qt's plugin looks for it, and empties
// the variable again afterwards, so that no later activation and no program
// started later (the browser) sees a token that was meant for this one.
void activate_with_token(const std::string& token, const std::function<void()>& activate);

// The variable's name, for the environment of programs started later: an
// empty one is what the above leaves, not the user's, and is not passed on.
inline constexpr char kActivationVariable[] = "XDG_ACTIVATION_TOKEN";

}  // namespace k7m::shell::qt
