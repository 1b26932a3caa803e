#include "shell/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace k7m::shell {

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

Error failure(const std::string& what, const fs::path& path, int err) {
  return Error{what + " '" + text_of(path) + "': " +
               std::error_code(err, std::generic_category()).message()};
}

std::uint64_t random_seed() {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // random_device may have no source; the name only has to differ from a
    // leftover of an earlier run, and O_EXCL settles any clash.
    return static_cast<std::uint64_t>(
               std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
  }
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Closes and removes the temporary file unless it was renamed into place.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Status replace_file_atomically(const fs::path& target, std::string_view contents) {
  if (!target.has_filename()) {
    return Error{"cannot replace '" + text_of(target) + "': no file name"};
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  TempFile temp;
  std::mt19937_64 names(random_seed());
  for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
    fs::path candidate = dir / ("." + target.filename().native() + "." + hex(names()) + ".tmp");
    // O_EXCL: never write into a file somebody else placed under our name.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      temp.path = std::move(candidate);
      temp.fd = fd;
    } else if (errno != EEXIST) {
      return failure("cannot create a temporary file in", dir, errno);
    }
  }
  if (temp.fd < 0) return failure("cannot create a temporary file in", dir, EEXIST);

  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(temp.fd, data, std::min<std::size_t>(left, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot write", temp.path, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without this a crash soon after the rename can leave an empty file under
  // the target's name on file systems with delayed allocation (fsync(2)).
  if (::fsync(temp.fd) != 0) return failure("cannot flush", temp.path, errno);
  const int fd = temp.fd;
  temp.fd = -1;
  // close(2): the descriptor is gone even when close reports an error, so it
  // is never retried.
  if (::close(fd) != 0) return failure("cannot close", temp.path, errno);

  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return failure("cannot replace", target, errno);
  }
  temp.renamed = true;

  // The rename itself lives in the directory, which needs its own flush to
  // survive a crash (fsync(2), "Calling fsync() does not necessarily ensure
  // that the entry in the directory containing the file has also reached
  // disk").
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return failure("replaced, but cannot open the directory", dir, errno);
  const int synced = ::fsync(dir_fd);
  const int sync_error = errno;
  ::close(dir_fd);
  if (synced != 0) return failure("replaced, but cannot flush the directory", dir, sync_error);
  return Status::ok();
}

Result<std::optional<std::string>> read_small_file(const fs::path& file, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; the type is checked on the descriptor, so nothing swapped in
  // between a check and the open gets read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{"it cannot be opened: " +
                 std::error_code(errno, std::generic_category()).message()};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Error{"it cannot be read: " + std::error_code(errno, std::generic_category()).message()};
  }
  if (S_ISDIR(st.st_mode)) return Error{"it is a folder"};
  if (!S_ISREG(st.st_mode)) return Error{"it is not a plain file"};
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return Error{too_large(max_bytes)};
  // One byte more than allowed tells a file that grows while it is read.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"it cannot be read: " +
                   std::error_code(errno, std::generic_category()).message()};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return Error{too_large(max_bytes)};
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

Status check_private_file(const fs::path& file) {
  const auto check = [](const fs::path& path, const char* what) -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Status::ok();
      return failure(std::string("cannot check ") + what, path, errno);
    }
    if (st.st_uid != ::geteuid()) {
      return Error{std::string(what) + " '" + text_of(path) + "' belongs to another user"};
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Error{std::string(what) + " '" + text_of(path) + "' may be written by other users"};
    }
    return Status::ok();
  };
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (Status folder = check(dir, "the folder"); !folder) return folder;
  return check(file, "the file");
}

Status create_private_directories(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    current /= part;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return failure("cannot create directory", current, ENOTDIR);
    }
    if (errno != ENOENT) return failure("cannot create directory", current, errno);
    if (::mkdir(current.c_str(), S_IRWXU) != 0) {
      // Somebody may have created it in between; a directory is all we need.
      const int err = errno;
      if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return failure("cannot create directory", current, err);
    }
  }
  return Status::ok();
}

}  // namespace k7m::shell
