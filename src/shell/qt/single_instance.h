// One running copy per user: a lock that the first copy holds for its whole
// life, and a hand-over endpoint next to it through which a later copy passes
// its launch to the running one before it exits.
//
// Both live in a directory only the user can enter:
//   $XDG_RUNTIME_DIR/<identifier>/        (created 0700)
//   /tmp/<identifier>-<euid>/             (when XDG_RUNTIME_DIR is not set)
// holding "lock" (flock(2), never removed) and "socket" (a Unix-domain stream
// socket, removed on exit and replaced by the next lock holder when a copy
// crashed). The lock file stays because removing a file others may be
// waiting to flock would let two copies lock two different files.
//
// InstanceGuard is plain POSIX so that it can run before any Qt application
// object exists; HandoverServer is the running copy's Qt side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "shell/common/handover.h"
#include "shell/common/timing.h"

class QSocketNotifier;
class QTimer;

namespace k7m::shell::qt {

using shell::HandoverMessage;

// The launch of the calling process: argv as given, getcwd() and the
// activation token from the environment.
HandoverMessage current_launch(int argc, char** argv);

class InstanceGuard {
 public:
  // Primary holds the lock, and listen_fd() is its endpoint (or -1 if that
  // failed); Unguarded found no usable guard directory.
  using Role = shell::InstanceRole;

  // Takes the lock, or finds the copy that holds it. A later copy waits here
  // for the running copy's endpoint to accept it (that copy may hold the lock
  // but not listen yet); should the running copy exit meanwhile, this copy
  // takes the lock and becomes the primary. `wait` bounds this call and
  // hand_over() together. Problems that leave no guard write one line to
  // standard error.
  static InstanceGuard acquire(const std::string& identifier,
                               std::chrono::milliseconds wait = kInstanceWait);

  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  // A primary removes its socket, then releases the lock.
  ~InstanceGuard();

  Role role() const { return role_; }

  // Secondary only, once: sends `m` and waits for the running copy's
  // acknowledgement until acquire()'s time is up. True when it was delivered.
  bool hand_over(const HandoverMessage& m);

  // Primary: the listening, non-blocking endpoint; -1 otherwise.
  int listen_fd() const { return listen_fd_; }

 private:
  InstanceGuard() = default;
  void release() noexcept;

  Role role_ = Role::Unguarded;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int conn_fd_ = -1;  // Secondary: connected to the running copy
  std::string socket_path_;
  std::chrono::steady_clock::time_point deadline_{};
};

// The running copy's end of the hand-over. Construct it on the main thread
// once the Qt application object exists; connections that arrived before
// wait in the socket's backlog until then.
class HandoverServer : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd,
                                      std::string activation_token)>;

  // Owns `guard` from now on and releases it when destroyed. `on_handover`
  // runs on this object's thread, from the event loop, once per delivered
  // launch. A connection that has not delivered a complete message within
  // `read_timeout` is dropped.
  HandoverServer(InstanceGuard guard, Callback on_handover,
                 std::chrono::milliseconds read_timeout = kHandoverReadTimeout,
                 QObject* parent = nullptr);
  ~HandoverServer() override;

  bool listening() const { return listen_notifier_ != nullptr; }

 private:
  struct Connection;

  void accept_pending();
  void on_readable(std::uint64_t id);
  void drop(std::uint64_t id);
  // Makes room for a launch waiting to come in; false when every
  // connection has started to speak.
  bool drop_oldest_silent();
  void resume_accepting();

  InstanceGuard guard_;
  Callback on_handover_;
  std::chrono::milliseconds read_timeout_;
  QSocketNotifier* listen_notifier_ = nullptr;
  QTimer* accept_pause_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 0;
};

}  // namespace k7m::shell::qt
