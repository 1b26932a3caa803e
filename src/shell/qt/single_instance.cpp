#include "shell/qt/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include "shell/log.h"

namespace k7m::shell::qt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// More pending connections than this wait in the backlog; keeps a flood from
// using up the running copy's descriptors.
constexpr std::size_t kMaxConnections = 32;
constexpr milliseconds kAcceptPause{200};

void warn(const std::string& line) { log_line(line); }

std::string errno_text(int err) { return std::strerror(err); }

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
    error = dir + ": " + errno_text(errno);
    return false;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = dir + ": not a usable directory (" + errno_text(errno) + ")";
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

// A directory of the user's own home, which no other local user can have
// taken: $XDG_STATE_HOME, else ~/.local/state, as the window state uses.
std::optional<std::string> private_state_directory(const std::string& identifier) {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/" + identifier + "/instance";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/state/" + identifier + "/instance";
  }
  return std::nullopt;
}

// The guard directory: the runtime directory as the desktop intends, or a
// directory of this user's in /tmp without one. Another local user can
// squat on the /tmp name (or make it world-writable), so a refused choice
// falls back to the user's own state directory before the copy goes
// unguarded; both copies walk the same list and meet in the same place. A
// directory whose socket path would not fit sun_path is skipped the same way.
std::optional<std::string> prepare_directory(const std::string& identifier, std::string& error) {
  if (!valid_identifier(identifier)) {
    error = "invalid application identifier \"" + identifier + "\"";
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is invalid and to be ignored (freedesktop.org XDG Base Directory rules).
  if (runtime != nullptr && runtime[0] == '/') {
    candidates.push_back(std::string(runtime) + "/" + identifier);
  } else {
    candidates.push_back("/tmp/" + identifier + "-" + std::to_string(::geteuid()));
  }
  if (auto state = private_state_directory(identifier)) candidates.push_back(*state);

  std::string refused;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& dir = candidates[i];
    std::string why;
    if (i > 0) create_parents(dir);
    if (dir.size() + sizeof "/socket" > sizeof(sockaddr_un::sun_path)) {
      why = dir + ": too long a path for the socket";
    } else if (usable_directory(dir, why)) {
      if (i == 0 && (runtime == nullptr || runtime[0] != '/')) {
        warn("XDG_RUNTIME_DIR is not set or not absolute; single-instance guard in " + dir);
      } else if (i > 0) {
        warn("single-instance guard in " + dir + " (" + refused + ")");
      }
      return dir;
    }
    refused += (refused.empty() ? "" : "; ") + why;
  }
  error = refused;
  return std::nullopt;
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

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
  std::string error;
  const auto dir = prepare_directory(identifier, error);
  if (!dir) {
    warn("single-instance guard unavailable: " + error);
    return g;
  }
  g.socket_path_ = *dir + "/socket";
  sockaddr_un addr;
  if (!make_address(g.socket_path_, addr)) {
    warn("single-instance guard unavailable: path too long: " + g.socket_path_);
    return g;
  }
  const std::string lock_path = *dir + "/lock";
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

// --- The running copy's side ---

struct HandoverServer::Connection {
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
  QTimer* timer = nullptr;
  std::string buffer;
};

HandoverServer::HandoverServer(InstanceGuard guard, Callback on_handover, milliseconds read_timeout,
                               QObject* parent)
    : QObject(parent), guard_(std::move(guard)), on_handover_(std::move(on_handover)), read_timeout_(read_timeout) {
  if (guard_.role() != InstanceGuard::Role::Primary || guard_.listen_fd() < 0) return;
  listen_notifier_ = new QSocketNotifier(guard_.listen_fd(), QSocketNotifier::Read, this);
  connect(listen_notifier_, &QSocketNotifier::activated, this, &HandoverServer::accept_pending);
  accept_pause_ = new QTimer(this);
  accept_pause_->setSingleShot(true);
  connect(accept_pause_, &QTimer::timeout, this, &HandoverServer::resume_accepting);
}

HandoverServer::~HandoverServer() {
  // Notifiers must stop watching before their descriptors close.
  if (listen_notifier_ != nullptr) listen_notifier_->setEnabled(false);
  for (auto& [id, c] : connections_) {
    c->notifier->setEnabled(false);
    close_fd(c->fd);
  }
  // guard_ then removes the socket and releases the lock.
}

void HandoverServer::resume_accepting() {
  if (listen_notifier_ != nullptr && !accept_pause_->isActive() && connections_.size() < kMaxConnections) {
    listen_notifier_->setEnabled(true);
  }
}

bool HandoverServer::drop_oldest_silent() {
  // Ids grow with age: the first silent one found is the oldest. One that
  // has sent part of a message is on its way and keeps its place.
  for (const auto& [id, c] : connections_) {
    if (c->buffer.empty()) {
      drop(id);
      return true;
    }
  }
  return false;
}

void HandoverServer::accept_pending() {
  for (;;) {
    if (connections_.size() >= kMaxConnections) {
      // Connections that never speak must not keep a real launch waiting
      // for their timeouts: when one more is waiting to come in, the
      // oldest silent one goes to make room.
      pollfd waiting{guard_.listen_fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 1 || !drop_oldest_silent()) break;
    }
    const int fd = ::accept4(guard_.listen_fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: the listening socket stays readable,
      // so pause instead of spinning on it.
      listen_notifier_->setEnabled(false);
      accept_pause_->start(kAcceptPause);
      return;
    }
    if (!peer_is_this_user(fd)) {
      ::close(fd);
      continue;
    }
    const std::uint64_t id = next_id_++;
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(c->notifier, &QSocketNotifier::activated, this, [this, id] { on_readable(id); });
    c->timer = new QTimer(this);
    c->timer->setSingleShot(true);
    connect(c->timer, &QTimer::timeout, this, [this, id] { drop(id); });
    c->timer->start(read_timeout_);
    connections_.emplace(id, std::move(c));
  }
  // Full. While a silent connection could make room, a newcomer is still
  // noticed; otherwise it waits in the backlog until drop() resumes.
  const bool room = std::any_of(connections_.begin(), connections_.end(),
                                [](const auto& entry) { return entry.second->buffer.empty(); });
  listen_notifier_->setEnabled(room);
}

void HandoverServer::drop(std::uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  // This may run inside the notifier's or the timer's own signal, so they
  // go later (QObject::deleteLater).
  c.notifier->setEnabled(false);
  c.notifier->deleteLater();
  c.timer->stop();
  c.timer->deleteLater();
  close_fd(c.fd);
  connections_.erase(it);
  resume_accepting();
}

void HandoverServer::on_readable(std::uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  char chunk[64 * 1024];
  HandoverFraming state = check_handover_framing(c.buffer);
  bool eof = false;
  while (state == HandoverFraming::NeedMore) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      state = check_handover_framing(c.buffer);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // more later
    } else {
      eof = true;  // end of stream or a broken connection
      break;
    }
  }
  std::optional<HandoverMessage> message;
  if (state == HandoverFraming::Complete) message = decode_handover(c.buffer);
  if (!message || eof) {
    drop(id);
    return;
  }
  ::send(c.fd, &kHandoverAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  drop(id);
  // From the event loop rather than from inside the notifier's signal, so the
  // callback may do anything, this object's destruction included.
  QMetaObject::invokeMethod(
      this,
      [cb = on_handover_, m = std::move(*message)]() mutable {
        if (cb) cb(std::move(m.args), std::move(m.cwd), std::move(m.activation_token));
      },
      Qt::QueuedConnection);
}

}  // namespace k7m::shell::qt
