// How the running copy serves the later copies that connect to hand their
// launch over, the same on every platform: the backends turn their sockets
// or pipes into these calls and do what the answers say.
//
// - At most `places` peers are held at once; a newcomer beyond them waits
//   where the platform keeps it (the socket's backlog, a busy pipe).
// - When every place is held and a newcomer waits, the oldest peer that has
//   sent nothing is pushed out for it, unless a held peer's launch is being
//   handled: that place frees on its own at once. A peer that has started to
//   speak keeps its place.
// - A peer whose message is not complete `read_timeout` after it was taken
//   is dropped; one that sends anything but one whole valid message, or hangs
//   up before it, is dropped without an answer.
// - The acknowledgement goes out only after the launch was handled on the
//   main thread (the window shown, the link opened), so that a later launch
//   returns when its effect is there: a script that closes the window right
//   after it cannot be undone by a late show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/common/handover.h"
#include "shell/common/timing.h"

namespace k7m::shell {

// Sockets or pipe instances that the running copy keeps for later launches.
inline constexpr std::size_t kHandoverPlaces = 8;

class HandoverPeers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  explicit HandoverPeers(std::size_t places = kHandoverPlaces,
                         std::chrono::milliseconds read_timeout = kHandoverReadTimeout);

  struct Admission {
    Id id;
    std::optional<Id> pushed_out;  // close it: it is forgotten already
  };
  // A newcomer waits to be taken at `now`: its id, or nothing while it is to
  // wait for a place.
  std::optional<Admission> admit(Clock::time_point now);

  enum class Step {
    Read,      // read on: missing() more bytes are due
    Dispatch,  // hand `launch` to the main thread, then call dispatched()
    Drop,      // close the connection without an answer; it is forgotten
  };
  struct Reading {
    Step step = Step::Read;
    HandoverMessage launch;  // with Dispatch only
  };
  // Bytes that came from `id`; `end_of_stream` when it hung up or broke.
  Reading received(Id id, std::string_view bytes, bool end_of_stream = false);
  // How many more bytes `id` needs to complete what it has sent (at least
  // one; the header's worth until the header is in).
  std::size_t missing(Id id) const;

  // The launch of `id` was handled on the main thread: true when the peer
  // is still held and now gets the acknowledgement. Either way it is
  // forgotten; the backend closes the connection once the answer is out.
  bool dispatched(Id id);
  // The backend closed `id` for its own reasons (an error, shutting down).
  void closed(Id id);

  // Peers past their read deadline at `now`, forgotten: close them.
  std::vector<Id> expire(Clock::time_point now);
  // When `id` is dropped unless its message is complete; nothing once its
  // launch is being handled or it is gone.
  std::optional<Clock::time_point> deadline_of(Id id) const;
  // When expire() next has something to do.
  std::optional<Clock::time_point> next_deadline() const;

  std::size_t held() const { return peers_.size(); }
  bool full() const { return peers_.size() >= places_; }

 private:
  enum class State { Reading, Dispatching };
  struct Peer {
    Clock::time_point deadline;
    std::string buffer;
    State state = State::Reading;
  };

  std::size_t places_;
  std::chrono::milliseconds read_timeout_;
  std::map<Id, Peer> peers_;  // ids grow with age
  Id next_id_ = 0;
};

}  // namespace k7m::shell
