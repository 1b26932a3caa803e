#include "shell/common/handover_peers.h"

#include <algorithm>

namespace k7m::shell {

HandoverPeers::HandoverPeers(std::size_t places, std::chrono::milliseconds read_timeout)
    : places_(std::max<std::size_t>(places, 1)), read_timeout_(read_timeout) {}

std::optional<HandoverPeers::Admission> HandoverPeers::admit(Clock::time_point now) {
  std::optional<Id> pushed_out;
  if (full()) {
    const bool place_freeing = std::any_of(peers_.begin(), peers_.end(), [](const auto& entry) {
      return entry.second.state == State::Dispatching;
    });
    if (place_freeing) return std::nullopt;
    const auto silent = std::find_if(peers_.begin(), peers_.end(), [](const auto& entry) {
      return entry.second.buffer.empty();
    });
    if (silent == peers_.end()) return std::nullopt;
    pushed_out = silent->first;
    peers_.erase(silent);
  }
  const Id id = next_id_++;
  peers_.emplace(id, Peer{now + read_timeout_, {}, State::Reading});
  return Admission{id, pushed_out};
}

HandoverPeers::Reading HandoverPeers::received(Id id, std::string_view bytes, bool end_of_stream) {
  const auto it = peers_.find(id);
  if (it == peers_.end() || it->second.state != State::Reading) return {Step::Drop, {}};
  Peer& peer = it->second;
  peer.buffer.append(bytes);
  const HandoverFraming framing = check_handover_framing(peer.buffer);
  if (framing == HandoverFraming::NeedMore && !end_of_stream) return {};
  std::optional<HandoverMessage> launch;
  if (framing == HandoverFraming::Complete) launch = decode_handover(peer.buffer);
  if (!launch) {
    peers_.erase(it);
    return {Step::Drop, {}};
  }
  // Its hang-up after a whole message is how a later copy waits for the
  // answer on some platforms: the launch still counts.
  peer.state = State::Dispatching;
  peer.buffer.clear();
  peer.buffer.shrink_to_fit();
  return {Step::Dispatch, std::move(*launch)};
}

std::size_t HandoverPeers::missing(Id id) const {
  const auto it = peers_.find(id);
  if (it == peers_.end()) return 1;
  const std::string& buffer = it->second.buffer;
  if (buffer.size() < kHandoverHeaderSize) return kHandoverHeaderSize - buffer.size();
  const auto body = handover_body_size(buffer);
  if (!body) return 1;
  const std::size_t whole = kHandoverHeaderSize + *body;
  return whole > buffer.size() ? whole - buffer.size() : 1;
}

bool HandoverPeers::dispatched(Id id) {
  const auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  const bool answer = it->second.state == State::Dispatching;
  peers_.erase(it);
  return answer;
}

void HandoverPeers::closed(Id id) { peers_.erase(id); }

std::vector<HandoverPeers::Id> HandoverPeers::expire(Clock::time_point now) {
  std::vector<Id> gone;
  for (auto it = peers_.begin(); it != peers_.end();) {
    // A launch being handled waits for the main thread, not for its peer.
    if (it->second.state == State::Reading && it->second.deadline <= now) {
      gone.push_back(it->first);
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<HandoverPeers::Clock::time_point> HandoverPeers::deadline_of(Id id) const {
  const auto it = peers_.find(id);
  if (it == peers_.end() || it->second.state != State::Reading) return std::nullopt;
  return it->second.deadline;
}

std::optional<HandoverPeers::Clock::time_point> HandoverPeers::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, peer] : peers_) {
    if (peer.state == State::Reading && (!next || peer.deadline < *next)) next = peer.deadline;
  }
  return next;
}

}  // namespace k7m::shell
