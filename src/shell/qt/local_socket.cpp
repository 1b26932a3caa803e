#include "shell/qt/local_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace k7m::shell::qt {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);  // Linux frees the descriptor even when close reports EINTR (close(2))
    fd = -1;
  }
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace k7m::shell::qt
