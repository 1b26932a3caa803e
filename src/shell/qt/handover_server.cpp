#include "shell/qt/handover_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include "shell/qt/local_socket.h"

namespace k7m::shell::qt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kAcceptPause{200};

bool someone_waits(int listen_fd) {
  pollfd waiting{listen_fd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

}  // namespace

struct HandoverServer::Connection {
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
};

HandoverServer::HandoverServer(InstanceGuard guard, Callback on_handover, milliseconds read_timeout,
                               QObject* parent)
    : QObject(parent),
      guard_(std::move(guard)),
      on_handover_(std::move(on_handover)),
      peers_(kHandoverPlaces, read_timeout) {
  if (guard_.role() != InstanceGuard::Role::Primary || guard_.listen_fd() < 0) return;
  listen_notifier_ = new QSocketNotifier(guard_.listen_fd(), QSocketNotifier::Read, this);
  connect(listen_notifier_, &QSocketNotifier::activated, this, &HandoverServer::accept_pending);
  accept_pause_ = new QTimer(this);
  accept_pause_->setSingleShot(true);
  connect(accept_pause_, &QTimer::timeout, this, &HandoverServer::resume_accepting);
  deadline_ = new QTimer(this);
  deadline_->setSingleShot(true);
  connect(deadline_, &QTimer::timeout, this, &HandoverServer::expire);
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
  if (listen_notifier_ != nullptr && !accept_pause_->isActive()) listen_notifier_->setEnabled(true);
}

void HandoverServer::rearm() {
  const auto next = peers_.next_deadline();
  if (!next) {
    deadline_->stop();
    return;
  }
  const auto left = std::chrono::ceil<milliseconds>(*next - Clock::now());
  deadline_->start(std::max(left, milliseconds(0)));
}

void HandoverServer::expire() {
  for (const Id id : peers_.expire(Clock::now())) close_connection(id);
  rearm();
  resume_accepting();
}

void HandoverServer::accept_pending() {
  while (someone_waits(guard_.listen_fd())) {
    const auto admission = peers_.admit(Clock::now());
    if (!admission) {
      // Every place is held: the newcomer waits in the backlog until one
      // frees (close_connection resumes).
      listen_notifier_->setEnabled(false);
      break;
    }
    if (admission->pushed_out) close_connection(*admission->pushed_out);
    const Id id = admission->id;
    const int fd = ::accept4(guard_.listen_fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      peers_.closed(id);
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      // Out of descriptors or memory: the listening socket stays readable,
      // so pause instead of spinning on it.
      listen_notifier_->setEnabled(false);
      accept_pause_->start(kAcceptPause);
      break;
    }
    if (!peer_is_this_user(fd)) {
      peers_.closed(id);
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(c->notifier, &QSocketNotifier::activated, this, [this, id] { on_readable(id); });
    connections_.emplace(id, std::move(c));
    // A later copy writes as soon as it is connected: what it sent counts
    // before the next newcomer is weighed against it.
    on_readable(id);
  }
  rearm();
}

void HandoverServer::close_connection(Id id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  // This may run inside the notifier's own signal, so it goes later
  // (QObject::deleteLater).
  c.notifier->setEnabled(false);
  c.notifier->deleteLater();
  close_fd(c.fd);
  connections_.erase(it);
  peers_.closed(id);
  resume_accepting();
}

void HandoverServer::on_readable(Id id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more later
    // n == 0: the end of the stream; n < 0: a broken connection.
    auto reading = n > 0 ? peers_.received(id, std::string_view(chunk, static_cast<std::size_t>(n)))
                         : peers_.received(id, {}, true);
    switch (reading.step) {
      case HandoverPeers::Step::Read:
        continue;
      case HandoverPeers::Step::Drop:
        close_connection(id);
        return;
      case HandoverPeers::Step::Dispatch:
        c.notifier->setEnabled(false);
        dispatch(id, std::move(reading.launch));
        return;
    }
  }
}

void HandoverServer::dispatch(Id id, HandoverMessage launch) {
  // From the event loop rather than from inside the notifier's signal, so the
  // callback may do anything, this object's destruction included.
  QPointer<HandoverServer> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, id, cb = on_handover_, m = std::move(launch)]() mutable {
        if (cb) cb(std::move(m.args), std::move(m.cwd), std::move(m.activation_token));
        if (!self) return;
        const auto it = self->connections_.find(id);
        if (it == self->connections_.end()) return;
        if (self->peers_.dispatched(id)) {
          ::send(it->second->fd, &kHandoverAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        self->close_connection(id);
      },
      Qt::QueuedConnection);
}

}  // namespace k7m::shell::qt
