// A page's notification texts as the desktop's notification server gets
// them. The server is another program with rules of its own: some read
// markup in the body (and some in the title too), most honour Unicode's
// bidirectional controls. Either would let a page show on the desktop a
// text other than the one it sent ("evil.test" turned around to read like
// a trusted name), so what goes out is plain, in the order it was written.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace k7m::shell {

// Without Unicode's bidirectional formatting characters (the embeddings,
// overrides and isolates, and the marks LRM, RLM and ALM); everything
// else, right-to-left letters included, stays.
std::string without_bidi_controls(std::string_view utf8);

// The body for a server that reads markup in it: & < > as entities, so
// they show as themselves.
std::string escaped_for_markup(std::string_view utf8);

// The title for a server that reads markup in the body. The protocol keeps
// the title plain and most servers show it as it is, so entities would show
// there literally; the characters markup is made of become look-alikes
// that no server takes for markup.
std::string title_safe_from_markup(std::string_view utf8);

// How many of a page's notifications reach the desktop as bubbles of their
// own. A page may post hundreds a second; a notification server draws each
// one, and some stall for minutes under such a flood. A few in a short while
// show as they come; beyond that, each new one takes the place of the
// latest bubble, so the user still sees the newest text and the server
// draws one bubble.
class NotificationPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBurst = 5;
  static constexpr std::chrono::seconds kWindow{10};

  // Replacements of the shared bubble go to the server at most this often:
  // each is a call the server answers and a bubble it draws anew, so the
  // newest text of a flood waits this long at most and the rest never go.
  static constexpr std::chrono::milliseconds kReplacementGap{250};

  // True when a notification posted at `now` may show as a bubble of its
  // own; false when it is to replace the latest one.
  bool own_bubble(Clock::time_point now);
  // When the next replacement may go out; `now` where it may go at once.
  Clock::time_point next_replacement(Clock::time_point now) const;
  void replacement_sent(Clock::time_point now) { last_replacement_ = now; }

 private:
  std::deque<Clock::time_point> recent_;
  std::optional<Clock::time_point> last_replacement_;
};

}  // namespace k7m::shell
