/*
 * Resolves each base folder from its variable, else from a default below the home, reading the
 * environment anew on every call. Both lookups share one rule table and differ only when no home
 * is found: find_base_dir passes the error on, while state_home and its siblings carry on from
 * "/", giving "/.local/state".
 */
#include "shell/qt/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace k7m::shell::qt {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

struct Rule {
  const char* variable;
  std::string_view fallback;  // below the home
};

const Rule& rule_of(XdgBase which) {
  // Indexed by the enum's value, so the rows must keep the order of XdgBase: Data is 1 and picks
  // XDG_DATA_HOME.
  static constexpr Rule kRules[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_STATE_HOME", ".local/state"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  return kRules[static_cast<int>(which)];
}

fs::path base_or_root(XdgBase which) {
  const Rule& rule = rule_of(which);
  if (auto dir = absolute_env(rule.variable)) return *dir;
  return home_dir() / rule.fallback;
}

}  // namespace

Result<fs::path> find_home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // ERANGE means the buffer was too small: it doubles, say from 4096, until the entry fits; if 1
  // MiB is still too small, ERANGE becomes the error below.
  while ((err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0) {
    return Error{"cannot find the home directory: " +
                 std::error_code(err, std::generic_category()).message()};
  }
  // A user without an entry is no failure to getpwuid_r: it returns 0 and leaves `found` null.
  if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    return Error{"cannot find the home directory: HOME is not set and the user has none"};
  }
  // pw_dir points into `buffer`, so the path takes its copy before that is freed.
  return fs::path(entry.pw_dir);
}

fs::path home_dir() {
  auto home = find_home_dir();
  return home ? home.value() : fs::path("/");
}

Result<fs::path> find_base_dir(XdgBase which) {
  const Rule& rule = rule_of(which);
  if (auto dir = absolute_env(rule.variable)) return *dir;
  auto home = find_home_dir();
  if (!home) return Error{home.error()};
  return home.value() / rule.fallback;
}

fs::path state_home() { return base_or_root(XdgBase::State); }
fs::path data_home() { return base_or_root(XdgBase::Data); }
fs::path cache_home() { return base_or_root(XdgBase::Cache); }
fs::path config_home() { return base_or_root(XdgBase::Config); }

std::optional<fs::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace k7m::shell::qt
