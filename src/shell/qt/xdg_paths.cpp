#include "shell/qt/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace k7m::shell::qt {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::filesystem::path xdg_dir(const char* name, std::string_view fallback) {
  auto dir = absolute_env(name);
  return dir.empty() ? home_dir() / fallback : dir;
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto home = absolute_env("HOME"); !home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::filesystem::path state_home() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace k7m::shell::qt
