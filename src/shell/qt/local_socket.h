// What both ends of the Linux hand-over need of a Unix-domain socket.
#pragma once

#include <sys/un.h>

#include <string>

namespace k7m::shell::qt {

// Closes and forgets `fd` if it is open.
void close_fd(int& fd) noexcept;

// Whether the process at the other end of the connected socket `fd` runs as
// this process's effective user (SO_PEERCRED, unix(7)).
bool peer_is_this_user(int fd);

// The address of the socket file `path`; false when it does not fit sun_path.
bool make_address(const std::string& path, sockaddr_un& addr);

}  // namespace k7m::shell::qt
