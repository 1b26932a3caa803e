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
// Wire form, integers unsigned 32-bit little-endian:
//   "K7MH" | version 1 | body size | body
//   body: string count | count x (size | UTF-8 bytes); cwd first, then the
//   arguments in order (program path first).
// The running copy answers a complete, valid message with the byte kAck.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace k7m::shell::win32 {

struct Handover {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  friend bool operator==(const Handover&, const Handover&) = default;
};

inline constexpr std::size_t kMaxHandoverBody = 4u << 20;
inline constexpr char kAck = 0x06;

// The whole message, header included; nothing when it would be too long.
std::optional<std::string> encode_handover(const Handover& launch);
// The body only; nothing unless it is complete and well formed.
std::optional<Handover> decode_handover_body(std::string_view body);

// This process's launch: the UTF-16 command line split by CommandLineToArgvW
// and the current directory, as UTF-8.
Handover current_launch();

struct InstanceNames {
  std::wstring mutex;
  std::wstring pipe;
  std::wstring user_sid;
};
Result<InstanceNames> instance_names(const std::string& identifier);

class SingleInstance {
 public:
  enum class Role {
    Primary,    // holds the mutex; serve() answers later copies
    Secondary,  // another copy runs and listens: hand_over(), then exit 0
    Unguarded,  // no guard could be set up or reached: run as an ordinary copy
  };

  // Takes the guard, or finds the copy that holds it. A later copy waits
  // here for the running copy's pipe (that copy may hold the mutex but not
  // listen yet); should the running copy exit meanwhile, this copy takes the
  // guard. `wait` bounds this call and hand_over() together. Problems that
  // leave no guard write one line to standard error.
  static std::unique_ptr<SingleInstance> acquire(
      const std::string& identifier, std::chrono::milliseconds wait = std::chrono::seconds(10));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const;

  // Secondary, once: lets the running copy take the foreground, sends
  // `launch` and waits for the acknowledgement until acquire()'s time is up.
  // True when it was delivered.
  bool hand_over(const Handover& launch);

  // Primary: answers later copies on a thread of its own until destroyed;
  // `on_handover` runs on that thread once per delivered launch. A client
  // that has not sent a complete message within `read_timeout` is dropped.
  Status serve(std::function<void(Handover)> on_handover,
               std::chrono::milliseconds read_timeout = std::chrono::seconds(5));

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace k7m::shell::win32
