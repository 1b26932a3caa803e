// The shell's own permission prompt, against a fake window: which requests
// reach the user, how they are worded, what is remembered, and what a page
// that goes away or a window in the tray does to the questions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/common/permission_prompts.h"
#include "unit/temp_folder.h"

namespace k7m::shell {
namespace {

using ::testing::ElementsAre;

// kService and kPage share one origin, so a request that keeps the default page counts as the
// page's own; kForeign on that page counts as embedded.
constexpr char kService[] = "https://k7m.example/";
constexpr char kPage[] = "https://k7m.example/voice/";
constexpr char kForeign[] = "https://foreign.test/";

// Stands in for the real window. It records each prompt and keeps its callback, so a question
// stays open until the test calls choose() or the code under test takes the prompt away.
class FakeWindow final : public PermissionPrompts::Platform {
 public:
  bool window_visible() override { return visible; }
  Status show_prompt(const PermissionPrompt& prompt,
                     std::function<void(PromptChoice)> answered) override {
    // A failed show records nothing, so shown counts only prompts that opened.
    if (fail) return Error{"no dialog"};
    shown.push_back(prompt);
    answer_ = std::move(answered);
    open = true;
    return {};
  }
  // answer_ is left in place on purpose: stale_answer() has to return the callback after the
  // prompt is gone. closed counts only prompts taken away by the code under test, as choose()
  // doesn't touch it.
  void close_prompt() override {
    open = false;
    ++closed;
  }

  // The user's click on the prompt shown last.
  void choose(PromptChoice choice) {
    // ASSERT_TRUE returns from choose() alone; the calling test carries on with its next line.
    ASSERT_TRUE(open) << "no prompt is shown";
    open = false;
    // The callback may show the next prompt before it returns, which sets open and answer_ again.
    // Both are therefore cleared before the call; clearing them afterwards would wipe out the new
    // prompt.
    auto answer = std::move(answer_);
    answer(choice);
  }
  // The same callback, called again after the prompt was taken away.
  std::function<void(PromptChoice)> stale_answer() const { return answer_; }

  bool visible = true;
  bool fail = false;
  bool open = false;
  int closed = 0;
  std::vector<PermissionPrompt> shown;

 private:
  std::function<void(PromptChoice)> answer_;
};

// The window's rule as the client has it: microphone and camera for the
// service, "default" for everything else.
PermissionAnswer service_rule(PermissionKind kind, const std::string& asker) {
  const bool service = asker.rfind(kService, 0) == 0;
  if ((kind == PermissionKind::Microphone || kind == PermissionKind::Camera) && service) {
    return PermissionAnswer::Allow;
  }
  return PermissionAnswer::Default;
}

// What came back for one request. An empty granted means no reply yet, so EXPECT_FALSE(x->granted)
// checks that the question is still open, while EXPECT_EQ(x->granted, false) checks that it was
// refused. replies shows whether a request was answered more than once.
struct Outcome {
  std::optional<bool> granted;
  int replies = 0;
};

// One window, one memory and the prompts between them. prompts is built from the other two, so it
// must be declared after them; it is then also destroyed before them.
struct Fixture {
  explicit Fixture(std::filesystem::path file = {}) : memory(std::move(file)) {}
  FakeWindow window;
  PermissionMemory memory;
  PermissionPrompts prompts{window, memory};
  std::vector<std::shared_ptr<Outcome>> outcomes;

  // One request; its outcome fills in when the reply comes.
  std::shared_ptr<Outcome> ask(std::vector<PermissionKind> kinds, std::string asker,
                               std::string page = kPage) {
    // The reply lambda shares ownership of the outcome, so a reply may arrive long after ask() has
    // returned, or not at all.
    auto outcome = std::make_shared<Outcome>();
    outcomes.push_back(outcome);
    // asker is moved into the request in the same call that builds the rule lambda, and the order
    // in which arguments are evaluated is not fixed. The copy has to be made beforehand.
    const std::string asker_copy = asker;
    prompts.request(PermissionRequest{std::move(kinds), std::move(asker), std::move(page)},
                    [asker_copy](PermissionKind kind) { return service_rule(kind, asker_copy); },
                    [outcome](bool granted) {
                      outcome->granted = granted;
                      ++outcome->replies;
                    });
    return outcome;
  }
};

// What the rule allows is answered before ask() returns, which is why granted can be checked
// straight away. Notifications get Default from the rule, and only that leads to a prompt.
TEST(PermissionPrompts, TheServicesDevicesNeedNoPromptAndEverythingElseDoes) {
  Fixture f;
  auto mic = f.ask({PermissionKind::Microphone}, kService);
  auto both = f.ask({PermissionKind::Microphone, PermissionKind::Camera}, kService);
  EXPECT_EQ(mic->granted, true);
  EXPECT_EQ(both->granted, true);
  EXPECT_TRUE(f.window.shown.empty());

  auto notify = f.ask({PermissionKind::Notifications}, kService);
  EXPECT_FALSE(notify->granted);
  ASSERT_EQ(f.window.shown.size(), 1u);
  EXPECT_THAT(f.window.shown[0].kinds, ElementsAre(PermissionKind::Notifications));
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(notify->granted, true);
}

// Camera comes first and gets Default, which alone would lead to a prompt; Microphone comes second
// and gets Deny. The rule must therefore be heard for the later kinds too before anything is
// shown.
TEST(PermissionPrompts, ARuleThatDeniesAnyKindDeniesTheRequestWithoutAPrompt) {
  FakeWindow window;
  PermissionMemory memory({});
  PermissionPrompts prompts(window, memory);
  std::optional<bool> granted;
  prompts.request(
      PermissionRequest{{PermissionKind::Camera, PermissionKind::Microphone}, kForeign, kPage},
      [](PermissionKind kind) {
        return kind == PermissionKind::Microphone ? PermissionAnswer::Deny
                                                  : PermissionAnswer::Default;
      },
      [&granted](bool g) { granted = g; });
  EXPECT_EQ(granted, false);
  EXPECT_TRUE(window.shown.empty());
}

TEST(PermissionPrompts, APromptNamesTheAskerAndTheKindsInWords) {
  Fixture f;
  f.ask({PermissionKind::Microphone, PermissionKind::Camera, PermissionKind::Microphone},
        "https://foreign.test/mic/?camera=1");
  ASSERT_EQ(f.window.shown.size(), 1u);
  const PermissionPrompt& p = f.window.shown[0];
  // Microphone was asked for twice and is listed once, with the kinds in the order they were first
  // named.
  EXPECT_THAT(p.kinds, ElementsAre(PermissionKind::Microphone, PermissionKind::Camera));
  EXPECT_TRUE(p.embedded);
  EXPECT_EQ(p.host, "foreign.test");
  // The two kinds share the words "доступ к", so the text reads "доступ к микрофону и камере"
  // instead of repeating them. The path and query of the asker do not appear.
  EXPECT_EQ(p.message,
            "Сайт foreign.test (встроенная страница) запрашивает разрешение: доступ к микрофону и "
            "камере.");
  EXPECT_EQ(p.title, "foreign.test (встроенная страница): доступ к микрофону и камере");
  EXPECT_EQ(p.allow_label, "Разрешить");
  EXPECT_EQ(p.deny_label, "Запретить");
}

TEST(PermissionPrompts, TheTopPagesOwnRequestIsNotEmbeddedAndAPortIsShown) {
  struct Case {
    std::string asker;
    std::string page;
    std::string host;
    bool embedded;
  };
  // A request is the page's own only if scheme, host and port all match. Port 443 is dropped for
  // https and the case of the host is ignored, so the second row matches; another port, a www
  // prefix or http makes the asker embedded, as does a page without an origin. The shown host
  // leaves out the scheme.
  for (const Case& c : std::vector<Case>{
           {"https://k7m.example/", "https://k7m.example/voice/#room", "k7m.example", false},
           {"https://k7m.example:443/", "https://K7M.example/voice/", "k7m.example", false},
           {"https://k7m.example:8443/", "https://k7m.example/voice/", "k7m.example:8443", true},
           {"https://www.k7m.example/", "https://k7m.example/voice/", "www.k7m.example", true},
           {"http://k7m.example/", "https://k7m.example/voice/", "k7m.example", true},
           {"https://k7m.example/", "about:blank", "k7m.example", true},
       }) {
    // Each case needs a fresh fixture: its prompt is never answered, and a second request would
    // wait behind it instead of being shown.
    Fixture f;
    f.ask({PermissionKind::Geolocation}, c.asker, c.page);
    ASSERT_EQ(f.window.shown.size(), 1u) << c.asker;
    EXPECT_EQ(f.window.shown[0].host, c.host) << c.asker;
    EXPECT_EQ(f.window.shown[0].embedded, c.embedded) << c.asker << " in " << c.page;
  }
}

TEST(PermissionPrompts, EveryKindHasWordsOfItsOwn) {
  const std::vector<std::pair<PermissionKind, std::string>> expected = {
      {PermissionKind::Notifications, "показывать уведомления"},
      {PermissionKind::Microphone, "доступ к микрофону"},
      {PermissionKind::Camera, "доступ к камере"},
      {PermissionKind::ScreenCapture, "демонстрация экрана"},
      {PermissionKind::Geolocation, "местоположение"},
  };
  for (const auto& [kind, words] : expected) EXPECT_EQ(permission_words(kind), words);
  std::vector<std::string_view> all;
  // The loop walks the numeric values from 0 to Other, so it relies on Other being the last kind
  // and on there being no gaps. A kind added after Other would not be checked.
  for (int k = 0; k <= static_cast<int>(PermissionKind::Other); ++k) {
    const auto words = permission_words(static_cast<PermissionKind>(k));
    EXPECT_FALSE(words.empty());
    // Counted before the words are added to the list, so a kind is compared only with those before
    // it.
    EXPECT_EQ(std::count(all.begin(), all.end(), words), 0) << words;
    all.push_back(words);
  }
}

// The key of an answer is origin plus kind. The path plays no part: an answer given to "/" also
// settles a request from "/other/".
TEST(PermissionPrompts, AnAnswerHoldsForItsOriginAndKindOnly) {
  Fixture f;
  f.ask({PermissionKind::Notifications}, kService);
  f.window.choose(PromptChoice::Allow);
  f.ask({PermissionKind::Geolocation}, kService);
  f.window.choose(PromptChoice::Deny);
  ASSERT_EQ(f.window.shown.size(), 2u);

  // Asked again: settled without a prompt, either way.
  EXPECT_EQ(f.ask({PermissionKind::Notifications}, "https://k7m.example/other/")->granted, true);
  EXPECT_EQ(f.ask({PermissionKind::Geolocation}, kService)->granted, false);
  EXPECT_EQ(f.window.shown.size(), 2u);

  // Another origin, or another kind, is asked about.
  f.ask({PermissionKind::Notifications}, "https://www.k7m.example/");
  EXPECT_EQ(f.window.shown.size(), 3u);
  // This prompt must be answered before the next request, as a question waits while another one is
  // open and the count would stay at 3.
  f.window.choose(PromptChoice::Deny);
  f.ask({PermissionKind::ScreenCapture}, kService);
  EXPECT_EQ(f.window.shown.size(), 4u);
}

// A folder of its own for one test's answers file.
struct AnswersFolder {
  test::TempFolder folder{"k7m-permissions"};
  // Refers to what folder.path() returns, so folder has to be declared first.
  const std::filesystem::path& dir = folder.path();
  std::filesystem::path file() const { return dir / "permissions"; }
  // A missing file reads as an empty string, so callers cannot tell it from an empty file.
  std::string text() const {
    std::ifstream in(file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST(PermissionPrompts, AnAnswerOutlivesTheRunUntilTheAnswersAreForgotten) {
  AnswersFolder folder;
  {
    // The first run lives in its own scope. Whatever the second run knows has to come from the
    // file, through a new PermissionMemory.
    Fixture run(folder.file());
    run.ask({PermissionKind::Notifications}, kService);
    run.window.choose(PromptChoice::Allow);
    run.ask({PermissionKind::Geolocation}, "https://maps.test:8443/x");
    run.window.choose(PromptChoice::Deny);
    run.ask({PermissionKind::ScreenCapture}, kService);
    run.window.choose(PromptChoice::Allow);  // for that one share only
  }
  // One line per answer: verb, kind, origin. The path "/x" is gone, the port stays, and the
  // allowed screen share has left no line.
  EXPECT_EQ(folder.text(),
            "allow notifications https://k7m.example\n"
            "deny geolocation https://maps.test:8443\n");

  Fixture next_run(folder.file());
  EXPECT_EQ(next_run.ask({PermissionKind::Notifications}, kService)->granted, true);
  EXPECT_EQ(next_run.ask({PermissionKind::Geolocation}, "https://maps.test:8443/")->granted, false);
  EXPECT_TRUE(next_run.window.shown.empty());

  // forget_all() clears the answers held in memory as well as the file: the same run has to show a
  // prompt for the next request.
  ASSERT_TRUE(next_run.memory.forget_all());
  EXPECT_FALSE(std::filesystem::exists(folder.file()));
  next_run.ask({PermissionKind::Notifications}, kService);
  EXPECT_EQ(next_run.window.shown.size(), 1u);
  EXPECT_TRUE(next_run.memory.forget_all());  // nothing left to forget is no error
}

TEST(PermissionPrompts, AnEditedOrDamagedAnswersFileKeepsWhatReadsAsAnAnswer) {
  AnswersFolder folder;
  {
    std::ofstream out(folder.file());
    // Only the first two lines survive. Repeated spaces and a carriage return are tolerated. The
    // others fail on a missing origin, an unknown verb, an unknown kind, a fourth word, an empty
    // line, stray bytes, and a last line cut off before its origin.
    out << "allow notifications https://k7m.example\n"
           "deny  geolocation   https://maps.test:8443\r\n"
           "allow camera\n"
           "maybe notifications https://a.test\n"
           "allow teleport https://b.test\n"
           "allow notifications https://c.test extra\n"
           "\n"
           "\x01\xff garbage\n"
           "deny notifications";  // cut short by a crash
  }
  Fixture run(folder.file());
  EXPECT_EQ(run.memory.answer("https://k7m.example", PermissionKind::Notifications), true);
  // answer() returns an optional. This is a stored refusal, whereas the EXPECT_FALSE checks below
  // mean that no answer is stored at all.
  EXPECT_EQ(run.memory.answer("https://maps.test:8443", PermissionKind::Geolocation), false);
  EXPECT_FALSE(run.memory.answer("https://a.test", PermissionKind::Notifications));
  EXPECT_FALSE(run.memory.answer("https://c.test", PermissionKind::Notifications));
  run.ask({PermissionKind::Notifications}, "https://d.test/");
  run.window.choose(PromptChoice::Deny);
  // A new answer rewrites the whole file, which drops the unreadable lines and tidies the spacing.
  // d.test was answered last yet stands first: the lines follow the origins, not the time of the
  // answers.
  EXPECT_EQ(folder.text(),
            "deny notifications https://d.test\n"
            "allow notifications https://k7m.example\n"
            "deny geolocation https://maps.test:8443\n");
}

TEST(PermissionPrompts, OnlyWhatTheClientWritesGrantsAnything) {
  AnswersFolder folder;
  {
    std::ofstream out(folder.file());
    out << "allow screen-capture https://k7m.example\n"
           "allow notifications https://k7m.example\n"
           "allow teleport https://k7m.example\n";
  }
  ::testing::internal::CaptureStderr();
  Fixture run(folder.file());
  // The file is read while the fixture is constructed, so the capture has to start before it. Only
  // the "teleport" line is counted; the screen-capture line has a known kind, although its "allow"
  // grants nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the permission answers in " + folder.file().string() +
                ": 1 line(s) of an unknown kind ignored\n");
  EXPECT_EQ(run.ask({PermissionKind::Notifications}, kService)->granted, true);
  // Sharing the screen is asked for, whatever the file says.
  auto share = run.ask({PermissionKind::ScreenCapture}, kService);
  EXPECT_FALSE(share->granted);
  EXPECT_EQ(run.window.shown.size(), 1u);

  // A file no answers could grow to is not read at all.
  { std::ofstream(folder.file()) << std::string(kMaxAnswersBytes, '\n') << "allow camera x\n"; }
  ::testing::internal::CaptureStderr();
  // The file holds kMaxAnswersBytes newlines plus the 15 bytes of the last line, so that line
  // alone takes it over the limit. It is refused for its size, whatever it contains.
  Fixture oversized(folder.file());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot read the permission answers in " + folder.file().string() +
                ": it is larger than 64 KiB; the prompt asks again\n");
}

TEST(PermissionPrompts, AnswersThatCannotBeWrittenHoldForTheRunAndSaySo) {
  AnswersFolder folder;
  // A file where the folder should be.
  { std::ofstream(folder.dir / "blocked"); }
  // The path leads through a regular file, so neither the folder nor the answers file can be
  // created, whatever rights the test runs with.
  Fixture run(folder.dir / "blocked" / "permissions");
  ::testing::internal::CaptureStderr();
  run.ask({PermissionKind::Notifications}, kService);
  run.window.choose(PromptChoice::Allow);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("cannot keep the permission answers: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Settled from memory: the failed write did not undo the answer, and no second prompt appears.
  EXPECT_EQ(run.ask({PermissionKind::Notifications}, kService)->granted, true);
  EXPECT_EQ(run.window.shown.size(), 1u);
}

TEST(PermissionPrompts, AScreenShareIsAskedForEveryTimeButARefusalHolds) {
  Fixture f;
  auto first = f.ask({PermissionKind::ScreenCapture}, kService);
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(first->granted, true);
  // An allowed share is for that one request: the next one asks again.
  auto second = f.ask({PermissionKind::ScreenCapture}, kService);
  ASSERT_EQ(f.window.shown.size(), 2u);
  EXPECT_FALSE(second->granted);
  f.window.choose(PromptChoice::Deny);
  EXPECT_EQ(second->granted, false);
  // A refusal still keeps a page from asking in a loop.
  EXPECT_EQ(f.ask({PermissionKind::ScreenCapture}, kService)->granted, false);
  EXPECT_EQ(f.window.shown.size(), 2u);
}

TEST(PermissionPrompts, ALongHostShowsItsEndAlways) {
  const std::string a60(60, 'a');
  const std::string b63(63, 'b');
  struct Case {
    std::string host;
    std::string shown;
  };
  // The cut cases keep the first 16 characters ("k7m.example." is 12, plus "aaaa"), an ellipsis,
  // then whole labels from the end, with the port if there is one. "x.y.z.evil.co.uk" fits as a
  // tail; the 60-letter label before it does not. A host made only of its last two labels has
  // nothing to cut, and a bracketed IPv6 address stays whole.
  for (const Case& c : std::vector<Case>{
           {"k7m.example", "k7m.example"},
           {"www.k7m.example:8443", "www.k7m.example:8443"},
           // Cutting would save next to nothing.
           {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.evil.test",
            "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.evil.test"},
           {"k7m.example." + a60 + "." + a60 + "." + a60 + ".evil.test",
            "k7m.example.aaaa…evil.test"},
           {"k7m.example." + a60 + ".evil.test:8443", "k7m.example.aaaa…evil.test:8443"},
           {"k7m.example." + a60 + ".x.y.z.evil.co.uk", "k7m.example.aaaa…x.y.z.evil.co.uk"},
           // The last two labels stay whole, however long.
           {"k7m.example." + a60 + "." + b63 + ".test", "k7m.example.aaaa…" + b63 + ".test"},
           {a60 + "." + b63, a60 + "." + b63},
           {"[2001:db8:0:0:0:0:0:1]:8443", "[2001:db8:0:0:0:0:0:1]:8443"},
       }) {
    EXPECT_EQ(shown_host_text(c.host), c.shown) << c.host;
  }
  // In the prompt's words; the host as a fact stays whole.
  Fixture f;
  f.ask({PermissionKind::Notifications},
        "https://k7m.example." + a60 + "." + a60 + "." + a60 + ".evil.test/");
  ASSERT_EQ(f.window.shown.size(), 1u);
  EXPECT_EQ(f.window.shown[0].title,
            "k7m.example.aaaa…evil.test (встроенная страница): показывать уведомления");
  // "k7m.example." is 12 characters, each 60-letter label with its dot is 61, and "evil.test" is
  // 9: 204 in all, none cut from host.
  EXPECT_EQ(f.window.shown[0].host.size(), 12u + 3 * 61 + 9);
}

TEST(PermissionPrompts, APromptGoesOverTheWindowButNeverUnderThePointer) {
  const MonitorRect screen{0, 0, 1366, 736};
  const MonitorRect window{453, 0, 460, 736};
  const Size prompt{420, 150};
  // Half-open on both axes: a pointer exactly on the right or bottom edge counts as outside.
  const auto inside = [&](Position at, Position p) {
    return p.x >= at.x && p.x < at.x + 420 && p.y >= at.y && p.y < at.y + 150;
  };
  struct Case {
    std::optional<Position> pointer;
    std::optional<Position> expected;
  };
  // Centred means x = 453 + (460 - 420) / 2 = 473 and y = (736 - 150) / 2 = 293, covering rows 293
  // to 442. A pointer at 368 falls inside, so the prompt moves up to end 24 above it: 368 - 24 -
  // 150 = 194. Likewise 420 gives 246. A pointer at 700 is already clear, and the prompt stays
  // centred.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, Position{473, 293}},      // centred on the window
           {Position{10, 10}, Position{473, 293}},  // pointer far away
           {Position{683, 368}, Position{473, 194}},  // pointer in the middle: above it
           {Position{683, 420}, Position{473, 246}},
           {Position{683, 700}, Position{473, 293}},
       }) {
    const Position at = place_prompt(window, prompt, c.pointer, screen);
    if (c.expected) {
      EXPECT_EQ(at, *c.expected);
    }
    if (c.pointer) {
      EXPECT_FALSE(inside(at, *c.pointer)) << c.pointer->x << "," << c.pointer->y;
    }
    EXPECT_GE(at.x, 0);
    EXPECT_GE(at.y, 0);
    EXPECT_LE(at.x + 420, 1366);
    EXPECT_LE(at.y + 150, 736);
  }
  // No room above the pointer: below it.
  EXPECT_EQ(place_prompt(MonitorRect{453, 0, 460, 300}, prompt, Position{683, 150}, screen),
            (Position{473, 174}));
  // A window partly off the screen still gets its prompt on the screen.
  const Position off = place_prompt(MonitorRect{1200, 600, 460, 780}, prompt, std::nullopt, screen);
  // Centring would give x = 1200 + 20 = 1220 and y = 600 + 315 = 915. Both are pulled back to the
  // last position that fits: 1366 - 420 = 946 and 736 - 150 = 586.
  EXPECT_EQ(off, (Position{946, 586}));
}

// Dismissed is stored like Deny, unlike a prompt that could not be shown or was withdrawn: the
// second request is refused without a prompt.
TEST(PermissionPrompts, ClosingThePromptRefusesAndIsRemembered) {
  Fixture f;
  auto first = f.ask({PermissionKind::Microphone}, kForeign);
  f.window.choose(PromptChoice::Dismissed);
  EXPECT_EQ(first->granted, false);
  EXPECT_EQ(f.ask({PermissionKind::Microphone}, kForeign)->granted, false);
  EXPECT_EQ(f.window.shown.size(), 1u);
}

TEST(PermissionPrompts, ACombinedRequestAsksOnlyForWhatIsNotAnsweredYet) {
  Fixture f;
  f.ask({PermissionKind::Camera}, kForeign);
  f.window.choose(PromptChoice::Allow);
  auto both = f.ask({PermissionKind::Microphone, PermissionKind::Camera}, kForeign);
  ASSERT_EQ(f.window.shown.size(), 2u);
  // Camera was allowed earlier, so only Microphone is asked about. The grant for the whole request
  // still needs both.
  EXPECT_THAT(f.window.shown[1].kinds, ElementsAre(PermissionKind::Microphone));
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(both->granted, true);

  // One part refused refuses the whole, at once.
  f.ask({PermissionKind::Geolocation}, kForeign);
  f.window.choose(PromptChoice::Deny);
  EXPECT_EQ(f.ask({PermissionKind::Camera, PermissionKind::Geolocation}, kForeign)->granted, false);
  EXPECT_EQ(f.window.shown.size(), 3u);
}

TEST(PermissionPrompts, QuestionsComeOneAtATimeAndOneAnswerServesTheSameQuestion) {
  Fixture f;
  auto notify = f.ask({PermissionKind::Notifications}, kService);
  auto geo = f.ask({PermissionKind::Geolocation}, kService);
  auto notify_again = f.ask({PermissionKind::Notifications}, kService);
  ASSERT_EQ(f.window.shown.size(), 1u);

  // The next question is shown from inside this call, so the second prompt is already there when
  // choose() returns.
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(notify->granted, true);
  ASSERT_EQ(f.window.shown.size(), 2u);
  EXPECT_THAT(f.window.shown[1].kinds, ElementsAre(PermissionKind::Geolocation));
  // The answer it needs is already remembered, but it still waits its turn behind the geolocation
  // question. Once that is answered it is settled from memory, without a prompt of its own.
  EXPECT_FALSE(notify_again->granted);

  f.window.choose(PromptChoice::Deny);
  EXPECT_EQ(geo->granted, false);
  EXPECT_EQ(notify_again->granted, true);
  EXPECT_EQ(f.window.shown.size(), 2u);
  EXPECT_FALSE(f.window.open);
}

TEST(PermissionPrompts, ANavigationAwayDeniesEveryOpenQuestionAndRemembersNothing) {
  Fixture f;
  auto shown = f.ask({PermissionKind::Notifications}, kService);
  auto waiting = f.ask({PermissionKind::ScreenCapture}, kService);
  // Copied while the prompt is still open, to be called after the page has gone.
  auto stale = f.window.stale_answer();

  f.prompts.page_replaced();
  EXPECT_EQ(shown->granted, false);
  EXPECT_EQ(waiting->granted, false);
  // Two requests were denied but only one had a prompt, so there is one to close.
  EXPECT_EQ(f.window.closed, 1);
  EXPECT_EQ(f.prompts.open_requests(), 0u);

  // A click that raced the navigation changes nothing.
  stale(PromptChoice::Allow);
  // Still one reply: the late Allow neither answers the request again nor is stored, since the
  // same request below gets a new prompt.
  EXPECT_EQ(shown->replies, 1);
  EXPECT_EQ(shown->granted, false);

  // The new page is asked again.
  auto again = f.ask({PermissionKind::Notifications}, kService);
  EXPECT_EQ(f.window.shown.size(), 2u);
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(again->granted, true);
}

TEST(PermissionPrompts, AQuestionWaitsWhileTheWindowIsHidden) {
  Fixture f;
  f.window.visible = false;
  auto notify = f.ask({PermissionKind::Notifications}, kService);
  f.prompts.window_shown();  // a report that came before the window really showed
  EXPECT_TRUE(f.window.shown.empty());
  EXPECT_EQ(f.prompts.open_requests(), 1u);

  f.window.visible = true;
  f.prompts.window_shown();
  ASSERT_EQ(f.window.shown.size(), 1u);

  // Back to the tray with the question open: it goes, and comes back.
  f.window.visible = false;
  // Hiding the window takes the prompt away but leaves the request open. That differs from
  // page_replaced(), which denies it.
  f.prompts.window_hidden();
  EXPECT_FALSE(f.window.open);
  EXPECT_FALSE(notify->granted);
  f.window.visible = true;
  f.prompts.window_shown();
  ASSERT_EQ(f.window.shown.size(), 2u);
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(notify->granted, true);
  EXPECT_EQ(notify->replies, 1);
}

TEST(PermissionPrompts, APageThatKeepsAskingWhileHiddenKeepsOneQuestionWaiting) {
  Fixture f;
  f.window.visible = false;
  auto first = f.ask({PermissionKind::Notifications}, kService);
  std::vector<std::shared_ptr<Outcome>> again;
  // While the window is hidden, a repeat of the waiting question is refused at once. With a
  // visible window, a repeat is queued instead.
  for (int i = 0; i < 1000; ++i) again.push_back(f.ask({PermissionKind::Notifications}, kService));
  auto other = f.ask({PermissionKind::Geolocation}, kService);
  // The first question and the geolocation one; the thousand repeats add nothing to the queue.
  EXPECT_EQ(f.prompts.open_requests(), 2u);
  for (const auto& refused : again) EXPECT_EQ(refused->granted, false);
  // Nothing was answered for the user: the waiting question still asks.
  f.window.visible = true;
  f.prompts.window_shown();
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(first->granted, true);
  ASSERT_EQ(f.window.shown.size(), 2u);
  EXPECT_FALSE(other->granted);
}

TEST(PermissionPrompts, AQuestionWaitingInTheTrayIsDeniedWhenThePageGoes) {
  Fixture f;
  f.window.visible = false;
  auto notify = f.ask({PermissionKind::Notifications}, kService);
  f.prompts.page_replaced();
  EXPECT_EQ(notify->granted, false);
  // No prompt was on the screen, so close_prompt() must not be called.
  EXPECT_EQ(f.window.closed, 0);
  f.window.visible = true;
  f.prompts.window_shown();
  EXPECT_TRUE(f.window.shown.empty());
}

TEST(PermissionPrompts, NoPromptNoConsent) {
  Fixture f;
  f.window.fail = true;
  auto notify = f.ask({PermissionKind::Notifications}, kService);
  // A prompt that cannot be shown refuses the request at once, so the page is not left without a
  // reply.
  EXPECT_EQ(notify->granted, false);
  // Not the user's answer: the next request tries again.
  f.window.fail = false;
  f.ask({PermissionKind::Notifications}, kService);
  EXPECT_EQ(f.window.shown.size(), 1u);
}

TEST(PermissionPrompts, AnAskerWithoutAnOriginIsDeniedUnasked) {
  for (const char* asker : {"", "null", "data:text/html,x", "about:blank", "file:///tmp/x",
                            "https:///", "https://host:port/"}) {
    Fixture f;
    EXPECT_EQ(f.ask({PermissionKind::Notifications}, asker)->granted, false) << asker;
    EXPECT_TRUE(f.window.shown.empty()) << asker;
  }
}

TEST(PermissionPrompts, WhatTheEngineWithdrawsIsDeniedAndTheNextQuestionComes) {
  Fixture f;
  auto mic = f.ask({PermissionKind::Microphone}, kForeign);
  auto geo = f.ask({PermissionKind::Geolocation}, kService);
  // A withdrawal must match both the origin and a kind of an open request. Camera is not part of
  // the microphone request, so that question stays open.
  f.prompts.withdrawn("https://foreign.test/", PermissionKind::Camera);  // not asked for
  EXPECT_FALSE(mic->granted);
  f.prompts.withdrawn("https://foreign.test/", PermissionKind::Microphone);
  EXPECT_EQ(mic->granted, false);
  EXPECT_EQ(f.window.closed, 1);
  ASSERT_EQ(f.window.shown.size(), 2u);
  EXPECT_THAT(f.window.shown[1].kinds, ElementsAre(PermissionKind::Geolocation));
  // Not the user's answer either.
  f.window.choose(PromptChoice::Deny);
  f.ask({PermissionKind::Microphone}, kForeign);
  // A third prompt shows that the withdrawal was not stored as a refusal.
  EXPECT_EQ(f.window.shown.size(), 3u);
  EXPECT_EQ(geo->granted, false);
}

TEST(PermissionPrompts, AReplyMayAskAgainFromInside) {
  Fixture f;
  std::shared_ptr<Outcome> inner;
  // The reply makes a new request while the first is still being answered inside choose(). The
  // first question has to be finished with by then, or the new one would stay behind it and shown
  // would stop at 1.
  f.prompts.request(PermissionRequest{{PermissionKind::Notifications}, kService, kPage},
                    [](PermissionKind) { return PermissionAnswer::Default; },
                    [&f, &inner](bool) { inner = f.ask({PermissionKind::Geolocation}, kService); });
  f.window.choose(PromptChoice::Allow);
  ASSERT_TRUE(inner);
  ASSERT_EQ(f.window.shown.size(), 2u);
  f.window.choose(PromptChoice::Allow);
  EXPECT_EQ(inner->granted, true);
}

TEST(PermissionPrompts, AnAnswerAfterTheWindowWentIsIgnored) {
  // window and memory outlive the inner scope, so only the PermissionPrompts object is gone when
  // the late click arrives.
  FakeWindow window;
  PermissionMemory memory({});
  std::function<void(PromptChoice)> late;
  {
    PermissionPrompts prompts(window, memory);
    prompts.request(PermissionRequest{{PermissionKind::Notifications}, kService, kPage},
                    [](PermissionKind) { return PermissionAnswer::Default; },
                    [](bool) { ADD_FAILURE() << "answered after the window went"; });
    // The reply lambda fails the test if it is called, whether by the destructor at the end of
    // this scope or by the late click. The callback must not reach the destroyed object.
    late = window.stale_answer();
  }
  late(PromptChoice::Allow);
}

TEST(PermissionPrompts, OriginsAreSchemeHostAndPortAsParsed) {
  // key() keeps scheme, host and port only. Scheme and host are lowercased, 443 for https and 80
  // for http are left out, and the user name and password are dropped.
  EXPECT_EQ(origin_of("https://k7m.example/voice/#x")->key(), "https://k7m.example");
  EXPECT_EQ(origin_of("HTTPS://K7M.Example:443/")->key(), "https://k7m.example");
  EXPECT_EQ(origin_of("http://k7m.example:80")->key(), "http://k7m.example");
  EXPECT_EQ(origin_of("https://user:pw@k7m.example:8443/x")->key(), "https://k7m.example:8443");
  EXPECT_EQ(origin_of("https://[::1]:8443/")->key(), "https://[::1]:8443");
  // The literal holds one backslash, which ends the host just as a slash would. The asker is
  // a.test, and "@k7m.example" belongs to the path.
  EXPECT_EQ(origin_of("https://a.test\\@k7m.example/")->host, "a.test");
  // Refused here and below: a bracket that is never closed, a scheme that starts with a digit, and
  // a bare host without a scheme.
  EXPECT_FALSE(origin_of("https://[::1/"));
  EXPECT_FALSE(origin_of("1https://k7m.example/"));
  EXPECT_FALSE(origin_of("k7m.example"));
}

}  // namespace
}  // namespace k7m::shell
