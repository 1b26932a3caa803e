// A page's notification texts on their way to the desktop's server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/common/notification_text.h"

namespace k7m::shell {
namespace {

TEST(NotificationText, BidiControlsGoAndEverythingElseStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"Звонок от Анны", "Звонок от Анны"},
           {"\u202Etset.live\u202C", "tset.live"},  // RLO ... PDF
           {"a\u200Eb\u200Fc\u061Cd", "abcd"},
           {"\u202A\u202B\u202D\u2066\u2067\u2068\u2069x", "x"},
           {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},  // Hebrew letters stay
           {"\u2010\u2060\u206A", "\u2010\u2060\u206A"},              // neighbours stay
           {"\xE2\x80", "\xE2\x80"},                                  // cut short: kept as is
           {"", ""},
       }) {
    EXPECT_EQ(without_bidi_controls(c.in), c.out) << c.in;
  }
}

TEST(NotificationText, MarkupCharactersShowAsThemselves) {
  EXPECT_EQ(escaped_for_markup("<b>1 & 2</b>"), "&lt;b&gt;1 &amp; 2&lt;/b&gt;");
  EXPECT_EQ(escaped_for_markup("&amp;"), "&amp;amp;");
  // The title keeps no character a markup parser reads, and no entity
  // that a plain-text server would show literally.
  const std::string title = title_safe_from_markup("<b>A & B</b>");
  EXPECT_EQ(title.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(title, "\u2039b\u203AA \uFF06 B\u2039/b\u203A");
}

TEST(NotificationText, AFloodSharesOneBubbleAndTheNextBurstHasItsOwn) {
  NotificationPace pace;
  const auto t0 = NotificationPace::Clock::time_point{};
  std::string seen;
  // 200 in two seconds: the first five each get a bubble, the rest replace.
  for (int i = 0; i < 200; ++i) {
    seen += pace.own_bubble(t0 + std::chrono::milliseconds(10 * i)) ? 'o' : 'r';
  }
  EXPECT_EQ(seen, std::string(5, 'o') + std::string(195, 'r'));
  // Once the window since the first of them has passed, room again.
  EXPECT_TRUE(pace.own_bubble(t0 + std::chrono::seconds(10)));
  EXPECT_FALSE(pace.own_bubble(t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(pace.own_bubble(t0 + std::chrono::seconds(30)));
}

TEST(NotificationPace, AFloodsReplacementsGoOutAFewTimesASecond) {
  NotificationPace pace;
  const auto t0 = NotificationPace::Clock::time_point{};
  const auto ms = [t0](int n) { return t0 + std::chrono::milliseconds(n); };
  // 10,000 replacements over two seconds, each sent when it is due: the
  // server gets a handful of calls, not ten thousand.
  int sent = 0;
  for (int i = 0; i < 10000; ++i) {
    const auto now = ms(i / 5);
    if (pace.next_replacement(now) > now) continue;
    pace.replacement_sent(now);
    ++sent;
  }
  EXPECT_EQ(sent, 8);
  // The one held back is due when the gap is over, and not before.
  pace.replacement_sent(ms(5000));
  EXPECT_EQ(pace.next_replacement(ms(5100)), ms(5250));
  EXPECT_EQ(pace.next_replacement(ms(5300)), ms(5300));
}

}  // namespace
}  // namespace k7m::shell
