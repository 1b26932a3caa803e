// One running copy per user: a lock that the first copy holds for its whole
// life, and a hand-over endpoint next to it through which a later copy passes
// its launch to the running one before it exits.
//
// Both live in the guard folder (guard_folder.h), holding "lock" (flock(2),
// never removed) and "socket" (a Unix-domain stream socket, removed on exit
// and replaced by the next lock holder when a copy crashed). The lock file
// stays because removing a file others may be waiting to flock would let two
// copies lock two different files.
//
// InstanceGuard is plain POSIX so that it can run before any Qt application
// object exists; HandoverServer (handover_server.h) is the running copy's Qt
// side.
#pragma once

#include <chrono>
#include <string>

#include "shell/common/handover.h"
#include "shell/common/timing.h"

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

}  // namespace k7m::shell::qt
