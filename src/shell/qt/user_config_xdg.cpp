/*
 * Names the config folder for `identifier`, creating nothing; a missing home is no error.
 */
#include "shell/qt/xdg_paths.h"
#include "shell/user_config.h"

namespace k7m::shell {

Result<std::filesystem::path> user_config_dir(std::string_view identifier) {
  return qt::config_home() / std::filesystem::path(identifier);
}

}  // namespace k7m::shell
