#include "shell/qt/guard_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "shell/log.h"
#include "shell/qt/xdg_paths.h"

namespace k7m::shell::qt {
namespace {

bool valid_identifier(const std::string& id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Creates `dir` (0700) if missing and accepts it only if it is a real
// directory (not a symlink) owned by this user with mode 0700, so that nobody
// else can have placed or can reach the lock and the socket; this matters
// most in the shared /tmp. Opening with O_NOFOLLOW and checking the open
// directory does what lstat would, without a gap between check and use.
bool usable_directory(const std::string& dir, std::string& error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = dir + ": not a usable directory (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                  (st.st_mode & 07777) == 0700;
  ::close(fd);
  if (!ok) error = dir + ": not a directory of this user with mode 0700";
  return ok;
}

// Creates the missing directories above `dir` the way the XDG Base Directory
// rules ask for them (0700); existing ones are left as they are.
void create_parents(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0700);
  }
}

}  // namespace

// The runtime directory as the desktop intends, or a directory of this
// user's in /tmp without one. Another local user can squat on the /tmp name
// (or make it world-writable), so a refused choice falls back to the user's
// own state directory, which no other local user can have taken, before the
// copy goes unguarded; both copies walk the same list and meet in the same
// place. A directory whose socket path would not fit sun_path is skipped the
// same way.
Result<std::string> guard_folder(const std::string& identifier) {
  if (!valid_identifier(identifier)) {
    return Error{"invalid application identifier \"" + identifier + "\""};
  }
  std::vector<std::string> candidates;
  const auto runtime = runtime_dir();
  if (runtime) {
    candidates.push_back((*runtime / identifier).string());
  } else {
    candidates.push_back("/tmp/" + identifier + "-" + std::to_string(::geteuid()));
  }
  if (auto state = find_base_dir(XdgBase::State)) {
    candidates.push_back((state.value() / identifier / "instance").string());
  }

  std::string refused;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& dir = candidates[i];
    std::string why;
    if (i > 0) create_parents(dir);
    if (dir.size() + sizeof "/socket" > sizeof(sockaddr_un::sun_path)) {
      why = dir + ": too long a path for the socket";
    } else if (usable_directory(dir, why)) {
      if (i == 0 && !runtime) {
        log_line("XDG_RUNTIME_DIR is not set or not absolute; single-instance guard in " + dir);
      } else if (i > 0) {
        log_line("single-instance guard in " + dir + " (" + refused + ")");
      }
      return dir;
    }
    refused += (refused.empty() ? "" : "; ") + why;
  }
  return Error{refused};
}

}  // namespace k7m::shell::qt
