#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "shell/log.h"

namespace k7m::shell::log_native {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool plain_file_over_limit(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uintmax_t>(st.st_size) > kLogRotationBytes;
}

fs::path with_suffix(const fs::path& file, const char* suffix) {
  fs::path out = file;
  out += suffix;
  return out;
}

}  // namespace

void rotate(const fs::path& file) {
  if (!plain_file_over_limit(file)) return;
  // rename(2) replaces the target in one step and never follows a link
  // standing at either name; a failure keeps the log where it is.
  const fs::path first = with_suffix(file, ".1");
  struct stat st {};
  if (::lstat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::rename(first.c_str(), with_suffix(file, ".2").c_str());
  }
  (void)::rename(file.c_str(), first.c_str());
}

Result<Handle> open_append(const fs::path& file) {
  // O_NOFOLLOW refuses a link at the path (to a device, say); O_NONBLOCK
  // keeps a FIFO without a reader from holding the program up (open fails
  // with ENXIO instead) until fstat below turns away whatever opened.
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error{"a symbolic link, not a file"};
    if (err == ENXIO) return Error{"a FIFO or device, not a file"};
    return Error{errno_text(err)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{errno_text(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"not a plain file"};
  }
  // A file that an earlier version or the user made wider stays the user's.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return Handle{fd};
}

Status append(Handle handle, std::string_view text) {
  ssize_t written = -1;
  do {
    written = ::write(static_cast<int>(handle), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return Error{errno_text(errno)};
  if (static_cast<std::size_t>(written) != text.size()) return Error{"only part of the line was written (is the disk full?)"};
  return {};
}

void close(Handle handle) { ::close(static_cast<int>(handle)); }

}  // namespace k7m::shell::log_native
