#include "shell/common/notification_text.h"

#include <algorithm>

namespace k7m::shell {
namespace {

// The UTF-8 forms of the bidirectional controls: U+061C ALM; U+200E LRM,
// U+200F RLM; U+202A-U+202E the embeddings and overrides; U+2066-U+2069
// the isolates (https://www.unicode.org/reports/tr9/#Directional_Formatting_Characters).
std::size_t bidi_control_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  if (left >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return 2;
  if (left < 3 || byte(0) != 0xE2) return 0;
  if (byte(1) == 0x80 && (byte(2) == 0x8E || byte(2) == 0x8F)) return 3;
  if (byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) return 3;
  if (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) return 3;
  return 0;
}

}  // namespace

std::string without_bidi_controls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    if (const std::size_t n = bidi_control_length(utf8, i); n > 0) {
      i += n;
    } else {
      out += utf8[i++];
    }
  }
  return out;
}

std::string escaped_for_markup(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string title_safe_from_markup(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&': out += "\uFF06"; break;  // FULLWIDTH AMPERSAND
      case '<': out += "\u2039"; break;  // SINGLE LEFT-POINTING ANGLE QUOTATION MARK
      case '>': out += "\u203A"; break;  // SINGLE RIGHT-POINTING ANGLE QUOTATION MARK
      default: out += c;
    }
  }
  return out;
}

bool NotificationPace::own_bubble(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (recent_.size() >= kBurst) return false;
  recent_.push_back(now);
  return true;
}

NotificationPace::Clock::time_point NotificationPace::next_replacement(Clock::time_point now) const {
  if (!last_replacement_) return now;
  return std::max(now, *last_replacement_ + kReplacementGap);
}

}  // namespace k7m::shell
