// One running copy per user and session: a named mutex that the first copy
// holds for its whole life, and a named pipe beside it through which a later
// copy passes its launch (working directory and arguments) to the running
// one before it exits.
//
// Names, from the application identifier, the user's SID and the session:
//   mutex  Local\<identifier>.<SID>.instance         (Local\ is per session)
//   pipe   \\.\pipe\<identifier>.<SID>.<session>.handover
// Both carry a security descriptor that names the user as owner and grants
// the user alone access. The pipe is created with FILE_FLAG_FIRST_PIPE_INSTANCE
// (nobody can have put an instance of that name up before us and listen in)
// and PIPE_REJECT_REMOTE_CLIENTS; a later copy connects only at the
// identification impersonation level and hands over only when the pipe's
// owner is its own user.
//
// The message is the shared hand-over form (shell/common/handover.h), and the
// pipe's instances are served after the shared rules
// (shell/common/handover_peers.h): one instance per place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/common/handover.h"
#include "shell/common/timing.h"
#include "shell/shell.h"

namespace k7m::shell::win32 {

using shell::HandoverMessage;

// This process's launch: the UTF-16 command line split by CommandLineToArgvW
// and the current directory, as UTF-8.
HandoverMessage current_launch();

struct InstanceNames {
  std::wstring mutex;
  std::wstring pipe;
  std::wstring user_sid;
};
Result<InstanceNames> instance_names(const std::string& identifier);

class InstanceGuard {
 public:
  // Primary holds the mutex and serve() answers later copies; Unguarded
  // could set no guard up or reach none.
  using Role = shell::InstanceRole;

  // Takes the guard, or finds the copy that holds it. A later copy waits
  // here for the running copy's pipe (that copy may hold the mutex but not
  // listen yet); should the running copy exit meanwhile, this copy takes the
  // guard. `wait` bounds this call and hand_over() together. Problems that
  // leave no guard write one line to standard error.
  static std::unique_ptr<InstanceGuard> acquire(
      const std::string& identifier, std::chrono::milliseconds wait = kInstanceWait);

  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  Role role() const;

  // Secondary, once: lets the running copy take the foreground, sends
  // `launch` and waits for the acknowledgement until acquire()'s time is up.
  // True when it was delivered.
  bool hand_over(const HandoverMessage& launch);

  // Primary: answers later copies on threads of its own until destroyed.
  // `on_handover` runs on such a thread once per delivered launch and has
  // the launch handled (on the main thread, say), then calls `done` from
  // anywhere: with true, the later copy gets its acknowledgement; with
  // false, it is let go without one. A client that has not sent a complete
  // message within `read_timeout` is dropped.
  using Done = std::function<void(bool handled)>;
  Status serve(std::function<void(HandoverMessage, Done)> on_handover,
               std::chrono::milliseconds read_timeout = kHandoverReadTimeout);

  struct State;

 private:
  explicit InstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace k7m::shell::win32
