#include "shell/qt/activation_token.h"

#include <cstdlib>

namespace k7m::shell::qt {
void reserve_activation_variable() {
  // A token this launch itself brought stays for Qt's first activation.
  (void)::setenv(kActivationVariable, "", /*overwrite=*/0);
}

void activate_with_token(const std::string& token, const std::function<void()>& activate) {
  if (token.empty()) {
    activate();
    return;
  }
  (void)::setenv(kActivationVariable, token.c_str(), 1);
  activate();
  // Emptied whether or not the plugin used it (X11 never reads it). Where
  // the plugin removed the variable, it comes back at once, empty: glibc's
  // unsetenv moves the later entries down within the same array, so this
  // setenv asks for no more room than the array had.
  (void)::setenv(kActivationVariable, "", 1);
}

}  // namespace k7m::shell::qt
