#include "shell/user_config.h"
#include "shell/win32/win32_window_state.h"

namespace k7m::shell {

Result<std::filesystem::path> user_config_dir(std::string_view identifier) {
  auto roaming = win32::roaming_app_data();
  if (!roaming) return Error{roaming.error()};
  // The identifier is ASCII, so the narrow path converts unchanged.
  return roaming.value() / std::filesystem::path(identifier);
}

}  // namespace k7m::shell
