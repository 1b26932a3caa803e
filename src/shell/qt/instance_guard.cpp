#include "shell/qt/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "shell/log.h"
#include "shell/qt/guard_folder.h"
#include "shell/qt/local_socket.h"

namespace k7m::shell::qt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void warn(const std::string& line) { log_line(line); }

std::string errno_text(int err) { return std::strerror(err); }

// A connected socket to the running copy, or -1 while nobody listens yet.
int connect_endpoint(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A non-blocking Unix-domain connect either completes at once or fails;
  // EAGAIN means the backlog is full (connect(2)).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !peer_is_this_user(fd)) {
    close_fd(fd);
  }
  return fd;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

HandoverMessage current_launch(int argc, char** argv) {
  HandoverMessage m;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) m.args.emplace_back(argv[i]);
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      m.cwd = buf.c_str();
      break;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) break;  // e.g. the directory was removed
    buf.resize(buf.size() * 2);
  }
  // Wayland's xdg-activation token, or the X11 startup-notification id.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') {
      m.activation_token = v;
      break;
    }
  }
  return m;
}

InstanceGuard InstanceGuard::acquire(const std::string& identifier, milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  InstanceGuard g;
  const auto dir = guard_folder(identifier);
  if (!dir) {
    warn("single-instance guard unavailable: " + dir.error());
    return g;
  }
  g.socket_path_ = dir.value() + "/socket";
  sockaddr_un addr;
  if (!make_address(g.socket_path_, addr)) {
    warn("single-instance guard unavailable: path too long: " + g.socket_path_);
    return g;
  }
  const std::string lock_path = dir.value() + "/lock";
  g.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g.lock_fd_ < 0) {
    warn("single-instance guard unavailable: " + lock_path + ": " + errno_text(errno));
    return g;
  }

  auto pause = milliseconds(5);
  for (;;) {
    if (::flock(g.lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      warn("single-instance guard unavailable: " + lock_path + ": " + errno_text(errno));
      g.release();
      return g;
    }
    g.conn_fd_ = connect_endpoint(g.socket_path_);
    if (g.conn_fd_ >= 0 || Clock::now() >= deadline) {
      close_fd(g.lock_fd_);
      g.role_ = Role::Secondary;
      g.deadline_ = deadline;
      return g;
    }
    std::this_thread::sleep_for(std::min<milliseconds>(pause, milliseconds(remaining_ms(deadline))));
    pause = std::min(pause * 2, milliseconds(100));
  }

  // Holding the lock: any socket file left here belongs to a copy that is
  // gone, so removing it cannot cut off a live one.
  g.role_ = Role::Primary;
  std::string error;
  int fd = -1;
  if (::unlink(g.socket_path_.c_str()) != 0 && errno != ENOENT) {
    error = errno_text(errno);
  } else if ((fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0 ||
             ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(fd, SOMAXCONN) != 0) {
    error = errno_text(errno);
    close_fd(fd);
  }
  if (fd < 0) {
    // Keep the lock all the same: two running copies would be worse than
    // later launches that time out.
    warn("single-instance hand-over endpoint unavailable: " + g.socket_path_ + ": " + error);
  }
  g.listen_fd_ = fd;
  return g;
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : role_(other.role_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      conn_fd_(std::exchange(other.conn_fd_, -1)),
      socket_path_(std::move(other.socket_path_)),
      deadline_(other.deadline_) {
  other.role_ = Role::Unguarded;
}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
  if (this != &other) {
    release();
    role_ = std::exchange(other.role_, Role::Unguarded);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    conn_fd_ = std::exchange(other.conn_fd_, -1);
    socket_path_ = std::move(other.socket_path_);
    deadline_ = other.deadline_;
  }
  return *this;
}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() noexcept {
  if (listen_fd_ >= 0) {
    // Still under the lock, so a copy starting now cannot have bound its own
    // socket at this path yet.
    ::unlink(socket_path_.c_str());
    close_fd(listen_fd_);
  }
  close_fd(conn_fd_);
  close_fd(lock_fd_);
}

bool InstanceGuard::hand_over(const HandoverMessage& m) {
  if (role_ != Role::Secondary || conn_fd_ < 0) return false;
  const auto wire = encode_handover(m);
  bool delivered = false;
  if (wire) {
    std::size_t sent = 0;
    while (sent < wire->size()) {
      // MSG_NOSIGNAL: a running copy that hangs up must not kill this one
      // with SIGPIPE before it can exit normally (send(2)).
      const ssize_t n = ::send(conn_fd_, wire->data() + sent, wire->size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN && wait_for(conn_fd_, POLLOUT, deadline_)) {
        continue;
      } else {
        break;
      }
    }
    if (sent == wire->size()) {
      ::shutdown(conn_fd_, SHUT_WR);
      while (wait_for(conn_fd_, POLLIN, deadline_)) {
        char ack = 0;
        const ssize_t n = ::recv(conn_fd_, &ack, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        delivered = n == 1 && ack == kHandoverAck;
        break;
      }
    }
  }
  close_fd(conn_fd_);
  return delivered;
}

}  // namespace k7m::shell::qt
