// Global shortcuts through the desktop portal, against the portal stand-in
// (tests/wayland/portal_standin.py) on a private D-Bus session bus that this
// program starts for itself: a bus without activatable services, so no real
// portal installed on the machine can answer instead of the stand-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/qt/hotkeys_portal.h"

extern char** environ;

namespace k7m::shell::qt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using Bound = PortalHotkeys::Bound;

// Unset in the outer run, "private" inside the bus started by run_on_private_bus(), and "none" in
// the child that must find no bus. Any value stops main() from starting another private bus, which
// would otherwise repeat without end.
const char* const kBusMarker = "K7M_PORTAL_TEST_BUS";
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");

// Runs the event loop until `done` holds or `limit` has passed, and returns which of the two it
// was. Events are processed before the first check, and `done` is checked before the clock, so a
// condition met in the last round still counts as success. `done` runs about once a millisecond
// and may read a log file each time.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// The condition is never true, so this takes the full time. Tests use it to give an unwanted
// callback the chance to arrive before they check that none did.
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Starts a program with the environment of this one; its standard output
// comes back through `out_fd` when asked for.
pid_t spawn(const std::vector<std::string>& argv, int* out_fd = nullptr,
            const std::vector<std::string>& extra_env = {}) {
  // Returns the child's pid, or -1 when it could not be started. posix_spawn does no PATH search,
  // so argv[0] has to be a path. With `out_fd` the caller gets the read end of a pipe and has to
  // close it.
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd != nullptr) {
    // Both pipe ends close on exec, while the copy that dup2 makes on standard output stays open.
    // The child therefore holds the write end only as its standard output, and the reader sees end
    // of file once that is closed.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  }
  std::vector<std::string> env = extra_env;  // first wins for getenv
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env) {
      // Compares the name including its '='. For "XDG_DATA_HOME=/tmp/x" these are the first 14
      // characters, so an inherited XDG_DATA_HOME is dropped, but a longer name that merely starts
      // the same way is kept.
      replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    }
    if (!replaced) env.push_back(entry);
  }
  std::vector<char*> args;
  // posix_spawn takes pointers to non-const characters but does not write to them. The pointers
  // refer into `argv` and `env`, so neither may change between here and the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd != nullptr) {
    // The parent's copy of the write end has to go, or reading until end of file would not finish
    // after the child has exited.
    close(fds[1]);
    *out_fd = fds[0];
  }
  return pid;
}

// Reads up to a newline, which is dropped, or until end of file, an error or the time limit; in
// those cases the part read so far is returned. Reading single bytes leaves everything after the
// newline in the pipe.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The remaining time is rounded down to whole milliseconds, so one is added: with 0.4 ms left,
    // poll waits 1 ms instead of returning at once with a timeout.
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// The portal stand-in, on the bus, owning the portal's name until it goes.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& options = {},
                   const std::vector<std::string>& env = {}) {
    log_ = std::filesystem::temp_directory_path() /
           ("k7m-portal-" + std::to_string(getpid()) + "-" + std::to_string(++count_) + ".log");
    std::filesystem::remove(log_);
    std::vector<std::string> argv = {"/usr/bin/python3", K7M_PORTAL_STANDIN, "--log",
                                     log_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    int out = -1;
    pid_ = spawn(argv, &out, env);
    if (pid_ > 0) {
      ready_ = read_line(out, 20s).find("\"ready\"") != std::string::npos;
      close(out);
    }
  }
  ~Standin() {
    stop();
    std::filesystem::remove(log_);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ready() const { return ready_; }

  // Ends the process and waits for it, so nothing more is written to the log afterwards. The log
  // file stays readable until the destructor. Resetting pid_ makes a second call, such as the
  // destructor's after a test's own, do nothing.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // A control method; returns its first string result, or the error text.
  std::string control(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kPortal, QStringLiteral("/org/k7m/test/PortalStandin"),
        QStringLiteral("org.k7m.test.PortalStandin"), method);
    call.setArguments(args);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      return "error: " + reply.errorMessage().toStdString();
    }
    const QVariantList out = reply.arguments();
    // Results of other types are turned into text: a number 1 comes back as "1". A method without
    // a result gives an empty string.
    return out.isEmpty() ? std::string() : out[0].toString().toStdString();
  }

  void configure(const json& knobs) {
    const std::string answer = control(QStringLiteral("Configure"),
                                       {QString::fromStdString(knobs.dump())});
    ASSERT_EQ(answer.rfind("error:", 0), std::string::npos) << answer;
  }

  // The log's entries with "call" (or "emit") equal to `name`.
  std::vector<json> entries(const std::string& key, const std::string& name) const {
    std::vector<json> found;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns a broken line, such as one only half written so far, into
      // a discarded value. That is not an object and is skipped; a later poll finds the line
      // complete.
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value(key, "") == name) found.push_back(entry);
    }
    return found;
  }
  std::vector<json> calls(const std::string& name) const { return entries("call", name); }
  std::vector<json> events(const std::string& name) const { return entries("event", name); }

 private:
  static inline int count_ = 0;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The expected JSON and triggers in several tests spell out these ids, accelerators and
// descriptions, so a change here has to be made there too. The Cyrillic text also shows that
// descriptions reach the portal unharmed as UTF-8.
const std::vector<PortalHotkeys::Shortcut> kShortcuts = {
    {"toggle", "CmdOrCtrl+Shift+M", "Микрофон вкл/выкл"},
    {"ptt", "CmdOrCtrl+Shift+Space", "Говорить, пока зажато"},
};

// One bind() and what came of it.
struct Binding {
  std::unique_ptr<PortalHotkeys> hotkeys;
  // Empty until the first answer, then the latest one. Two checks are needed: the optional tells
  // whether there was an answer at all, the Result inside it whether the binding succeeded.
  std::optional<Result<std::vector<Bound>>> outcome;
  // Answers can come more than once for one bind(), after a changed key, a restarted portal or a
  // closed session. The count tells a new answer from the one already held in `outcome`.
  int bound_calls = 0;
  std::vector<std::pair<std::string, bool>> events;
  bool events_on_main_thread = true;

  void start(std::vector<PortalHotkeys::Shortcut> shortcuts = kShortcuts) {
    hotkeys->bind(
        std::move(shortcuts),
        [this](const std::string& id, bool pressed) {
          // Once false it stays false, so a single event delivered on another thread is still seen
          // at the end of the test.
          events_on_main_thread =
              events_on_main_thread && QThread::currentThread() == qApp->thread();
          events.emplace_back(id, pressed);
        },
        [this](Result<std::vector<Bound>> r) {
          ++bound_calls;
          outcome.emplace(std::move(r));
        });
  }
  // Returns at once when an answer is already there. To wait for a later one, clear `outcome`
  // first or wait for `bound_calls` to reach the next number.
  bool wait() {
    return pump_until([this] { return outcome.has_value(); });
  }
};

// Opens, binds and waits for the answer.
Binding bind_now(std::vector<PortalHotkeys::Shortcut> shortcuts = kShortcuts) {
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failed open()
  // or a missing answer, `outcome` is empty, so callers check it before looking inside.
  Binding b;
  auto opened = PortalHotkeys::open();
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return b;
  b.hotkeys = std::move(opened.value());
  b.start(std::move(shortcuts));
  EXPECT_TRUE(b.wait()) << "no answer to bind()";
  return b;
}

// Letters, digits and underscores are what D-Bus allows in an element of an object path, and the
// portal builds the request and session paths from these tokens. An empty string or a value of
// another type is no token.
bool is_token(const json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) return false;
  for (char c : value.get<std::string>()) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

TEST(PortalTrigger, TranslatesAcceleratorsToTheShortcutsForm) {
  // Modifiers come out in one fixed order, CTRL, ALT, SHIFT, LOGO, whatever the order or case of
  // the input: "shift+ctrl+m" and "CmdOrCtrl+Shift+M" both give "CTRL+SHIFT+m". Keys take their
  // XKB keysym names, hence the lower-case letter, "Page_Up" and "Return".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+Shift+M", "CTRL+SHIFT+m"},
      {"CmdOrCtrl+Shift+Space", "CTRL+SHIFT+space"},
      {"shift+ctrl+m", "CTRL+SHIFT+m"},
      {"Super+Alt+Shift+Ctrl+F12", "CTRL+ALT+SHIFT+LOGO+F12"},
      {"Alt+PageUp", "ALT+Page_Up"},
      {"Ctrl+PageDown", "CTRL+Page_Down"},
      {"Shift+Enter", "SHIFT+Return"},
      {"Ctrl+Backspace", "CTRL+BackSpace"},
      {"Ctrl+Esc", "CTRL+Escape"},
      {"Ctrl+/", "CTRL+slash"},
      {"Ctrl+`", "CTRL+grave"},
      {"Ctrl+[", "CTRL+bracketleft"},
      {"Alt+-", "ALT+minus"},
      {"Ctrl+'", "CTRL+apostrophe"},
      {"Ctrl+7", "CTRL+7"},
      {"F1", "F1"},
  };
  for (const auto& [accelerator, trigger] : cases) {
    const auto got = PortalHotkeys::preferred_trigger(accelerator);
    ASSERT_TRUE(got) << accelerator << ": " << got.error();
    EXPECT_EQ(got.value(), trigger) << accelerator;
  }
  // In turn: nothing at all, modifiers without a key, a key outside the supported set, and an
  // unknown modifier. Each has to give an error with some text.
  for (const char* bad : {"", "Ctrl+Shift+", "Ctrl+Shift+Ü", "Hyper+M"}) {
    const auto got = PortalHotkeys::preferred_trigger(bad);
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_FALSE(got.error().empty());
    }
  }
}

// The request carries ids, descriptions and preferred triggers; the session
// handle from CreateSession goes into BindShortcuts, in either documented
// form. The stand-in answers before its method reply, so this also proves
// that the client listened on the predictable Request path beforehand.
TEST(PortalHotkeys, BindsWithIdsDescriptionsAndPreferredTriggers) {
  for (const char* handle_type : {"s", "o"}) {
    SCOPED_TRACE(std::string("session_handle sent as ") + handle_type);
    Standin portal;
    ASSERT_TRUE(portal.ready());
    portal.configure({{"session_handle_type", handle_type}});
    Binding b = bind_now();
    ASSERT_TRUE(b.outcome && *b.outcome) << (b.outcome ? b.outcome->error() : "");
    EXPECT_EQ(b.outcome->value(),
              (std::vector<Bound>{{"toggle", "CTRL+SHIFT+m"}, {"ptt", "CTRL+SHIFT+space"}}));

    const auto create = portal.calls("CreateSession");
    ASSERT_EQ(create.size(), 1u);
    const json& options = create[0]["args"]["options"];
    EXPECT_TRUE(is_token(options["handle_token"])) << options;
    EXPECT_TRUE(is_token(options["session_handle_token"])) << options;
    // The two tokens name different objects, the request and the session, so they must not be the
    // same.
    EXPECT_NE(options["handle_token"], options["session_handle_token"]);

    const auto bind = portal.calls("BindShortcuts");
    ASSERT_EQ(bind.size(), 1u);
    const json& args = bind[0]["args"];
    // The first Response answers CreateSession, since the shortcuts can be bound only once the
    // session exists. Its handle has to come back unchanged in BindShortcuts.
    const auto created = portal.entries("emit", "Response");
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(args["session_handle"], created[0]["results"]["session_handle"]);
    EXPECT_EQ(args["shortcuts"],
              json::parse(R"([["toggle", {"description": "Микрофон вкл/выкл",
                                          "preferred_trigger": "CTRL+SHIFT+m"}],
                              ["ptt", {"description": "Говорить, пока зажато",
                                       "preferred_trigger": "CTRL+SHIFT+space"}]])"));
    EXPECT_EQ(args["parent_window"], "");
    EXPECT_TRUE(is_token(args["options"]["handle_token"])) << args["options"];
    EXPECT_EQ(b.bound_calls, 1);
  }
}

// What the desktop actually bound is what the caller is told.
TEST(PortalHotkeys, ReportsTheTriggersTheDesktopChose) {
  struct Case {
    json knobs;
    std::vector<Bound> expected;
  };
  // The cases are other keys than asked for with one left empty, a shortcut missing from the
  // answer, and a late answer. In the second case "toggle" is omitted, so the result holds "ptt"
  // alone instead of "toggle" with its preferred key. In the JSON, a brace list made up of pairs
  // that start with a string becomes an object, so "triggers" maps ids to keys.
  const std::vector<Case> cases = {
      {{{"triggers", {{"toggle", "Ctrl+Alt+M"}, {"ptt", ""}}}},
       {{"toggle", "Ctrl+Alt+M"}, {"ptt", ""}}},
      {{{"omit", {"toggle"}}}, {{"ptt", "CTRL+SHIFT+space"}}},
      {{{"bind_delay_ms", 300}}, {{"toggle", "CTRL+SHIFT+m"}, {"ptt", "CTRL+SHIFT+space"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    Standin portal;
    ASSERT_TRUE(portal.ready());
    portal.configure(c.knobs);
    Binding b = bind_now();
    ASSERT_TRUE(b.outcome && *b.outcome) << (b.outcome ? b.outcome->error() : "");
    EXPECT_EQ(b.outcome->value(), c.expected);
  }
}

// Press and release in the order the desktop sent them, repeats included,
// on the main thread; nothing for another session, an id not bound, or a
// sender that is not the portal.
TEST(PortalHotkeys, DeliversPressesAndReleasesOfItsOwnSessionOnly) {
  Standin portal;
  ASSERT_TRUE(portal.ready());
  Binding b = bind_now();
  ASSERT_TRUE(b.outcome && *b.outcome) << (b.outcome ? b.outcome->error() : "");

  // The unwanted signals go out before the genuine ones. Had one been accepted, it would stand in
  // front of the expected list and break the comparison below.
  const QString foreign = QStringLiteral("/org/freedesktop/portal/desktop/session/1_999/other");
  portal.control(QStringLiteral("Activate"), {foreign, QStringLiteral("toggle")});
  portal.control(QStringLiteral("Activate"), {QString(), QStringLiteral("unknown")});
  portal.control(QStringLiteral("Spoof"),
                 {QStringLiteral("Activated"), QString(), QStringLiteral("toggle")});
  portal.control(QStringLiteral("Spoof"),
                 {QStringLiteral("Deactivated"), QString(), QStringLiteral("ptt")});
  // The second "Activate" for "ptt" has no release before it: such a repeat has to be passed on,
  // not merged with the first.
  for (const auto& [method, id] : std::vector<std::pair<const char*, const char*>>{
           {"Activate", "toggle"},
           {"Deactivate", "toggle"},
           {"Activate", "ptt"},
           {"Activate", "ptt"},
           {"Deactivate", "ptt"}}) {
    portal.control(QLatin1String(method), {QString(), QLatin1String(id)});
  }
  // Waits for at least five, not exactly five, so that surplus events show up in the comparison
  // below with their names instead of as a timeout here. The extra 200 ms catch stragglers.
  ASSERT_TRUE(pump_until([&] { return b.events.size() >= 5; })) << b.events.size();
  pump_for(200ms);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"toggle", true}, {"toggle", false}, {"ptt", true}, {"ptt", true}, {"ptt", false}};
  EXPECT_EQ(b.events, expected);
  EXPECT_TRUE(b.events_on_main_thread);
  // Shows that the forged signal really went out; otherwise its absence from the events would
  // prove nothing.
  EXPECT_EQ(portal.entries("emit", "spoof-Activated").size(), 1u);
}

TEST(PortalHotkeys, RefusalsAndFailuresGiveClearErrors) {
  struct Case {
    json knobs;
    std::string expected;
  };
  // In the portal's Response, 0 is success, 1 means the user cancelled and 2 that it ended in some
  // other way. The last case fails one step earlier, at CreateSession, and needs a message of its
  // own.
  const std::vector<Case> cases = {
      {{{"bind_response", 1}}, "cancelled"},
      {{{"bind_response", 2}}, "the desktop refused the shortcuts"},
      {{{"create_response", 2}}, "refused to create a shortcuts session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    Standin portal;
    ASSERT_TRUE(portal.ready());
    portal.configure(c.knobs);
    Binding b = bind_now();
    ASSERT_TRUE(b.outcome);
    ASSERT_FALSE(*b.outcome);
    EXPECT_NE(b.outcome->error().find(c.expected), std::string::npos) << b.outcome->error();
    // Leaves time for a second answer: a refusal is reported once and not followed by another
    // attempt.
    pump_for(100ms);
    EXPECT_EQ(b.bound_calls, 1);
  }
}

// A portal that dies while its dialog is up would otherwise leave bind()
// unanswered for good.
TEST(PortalHotkeys, PortalLeavingDuringTheDialogEndsTheWait) {
  Standin portal;
  ASSERT_TRUE(portal.ready());
  portal.configure({{"bind_delay_ms", -1}});
  auto opened = PortalHotkeys::open();
  ASSERT_TRUE(opened) << opened.error();
  Binding b;
  b.hotkeys = std::move(opened.value());
  b.start();
  ASSERT_TRUE(pump_until([&] { return !portal.calls("BindShortcuts").empty(); }));
  pump_for(200ms);
  EXPECT_FALSE(b.outcome.has_value()) << "answered although the dialog is still open";
  portal.stop();
  ASSERT_TRUE(b.wait());
  ASSERT_FALSE(*b.outcome);
  EXPECT_NE(b.outcome->error().find("left the session bus"), std::string::npos)
      << b.outcome->error();
}

TEST(PortalHotkeys, ClosingEndsTheSessionAndAnOpenDialog) {
  for (bool dialog_open : {false, true}) {
    SCOPED_TRACE(dialog_open ? "dialog still open" : "shortcuts bound");
    Standin portal;
    ASSERT_TRUE(portal.ready());
    if (dialog_open) portal.configure({{"bind_delay_ms", -1}});
    auto opened = PortalHotkeys::open();
    ASSERT_TRUE(opened) << opened.error();
    Binding b;
    b.hotkeys = std::move(opened.value());
    b.start();
    if (dialog_open) {
      ASSERT_TRUE(pump_until([&] { return !portal.calls("BindShortcuts").empty(); }));
    } else {
      ASSERT_TRUE(b.wait());
    }
    // Taken from the log before the object goes, to compare it later with the path on which Close
    // was called.
    const std::string session = portal.calls("BindShortcuts").at(0)["args"]["session_handle"];
    b.hotkeys.reset();
    // The request is closed first, so both are in the log once the session is.
    ASSERT_TRUE(pump_until([&] { return !portal.calls("Session.Close").empty(); }));
    const auto closed = portal.calls("Session.Close");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["path"], session);
    // Only an unanswered request is still there to be closed. Once the shortcuts are bound, the
    // request has ended with its Response, and the session alone is left.
    EXPECT_EQ(portal.calls("Request.Close").size(), dialog_open ? 1u : 0u);
    // A signal for the session just closed must not reach the listener any more. The count below
    // also shows that destroying the object with the dialog open gives no answer to bind() at all.
    portal.control(QStringLiteral("Activate"),
                   {QString::fromStdString(session), QStringLiteral("toggle")});
    pump_for(200ms);
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(b.bound_calls, dialog_open ? 0 : 1);
  }
}

// The owner may drop the object from inside its own listener.
TEST(PortalHotkeys, ListenerMayDestroyTheOwner) {
  Standin portal;
  ASSERT_TRUE(portal.ready());
  auto opened = PortalHotkeys::open();
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<PortalHotkeys> hotkeys = std::move(opened.value());
  bool bound = false;
  int events = 0;
  hotkeys->bind(
      kShortcuts,
      [&](const std::string&, bool) {
        ++events;
        // Comes last because it can destroy the function object that holds this very lambda.
        // Captured variables must not be touched after it.
        hotkeys.reset();
      },
      [&](Result<std::vector<Bound>> r) { bound = r.is_ok(); });
  ASSERT_TRUE(pump_until([&] { return bound; }));
  portal.control(QStringLiteral("Activate"), {QString(), QStringLiteral("toggle")});
  // Both signals are on their way before the loop runs again, so the release arrives for an object
  // that its own press listener has destroyed. One event in the end shows that it was dropped.
  portal.control(QStringLiteral("Deactivate"), {QString(), QStringLiteral("toggle")});
  ASSERT_TRUE(pump_until([&] { return events > 0; }));
  ASSERT_TRUE(pump_until([&] { return !portal.calls("Session.Close").empty(); }));
  EXPECT_EQ(events, 1);
  EXPECT_EQ(hotkeys, nullptr);
  EXPECT_EQ(portal.calls("Session.Close").size(), 1u);

  // Also from the answer, here sent while the portal leaves the bus.
  portal.stop();
  Standin dialog;
  ASSERT_TRUE(dialog.ready());
  dialog.configure({{"bind_delay_ms", -1}});
  opened = PortalHotkeys::open();
  ASSERT_TRUE(opened) << opened.error();
  hotkeys = std::move(opened.value());
  std::string error;
  hotkeys->bind(
      kShortcuts, [](const std::string&, bool) {},
      [&](Result<std::vector<Bound>> r) {
        // Written before the reset for the same reason as in the press listener. The test waits on
        // `error`, which therefore has to be non-empty on either branch.
        error = r ? "bound" : r.error();
        hotkeys.reset();
      });
  ASSERT_TRUE(pump_until([&] { return dialog.calls("BindShortcuts").size() == 1; }));
  dialog.stop();
  ASSERT_TRUE(pump_until([&] { return !error.empty(); }));
  pump_for(100ms);
  EXPECT_NE(error.find("left the session bus"), std::string::npos) << error;
  EXPECT_EQ(hotkeys, nullptr);
}

// Bad input is answered at once, without asking the portal anything.
TEST(PortalHotkeys, BadInputIsRefusedBeforeThePortalIsAsked) {
  Standin portal;
  ASSERT_TRUE(portal.ready());
  struct Case {
    std::vector<PortalHotkeys::Shortcut> shortcuts;
    std::string expected;
  };
  // In turn: an empty list, an empty id, a repeated id, and an accelerator without a key, whose
  // message has to quote the accelerator.
  const std::vector<Case> cases = {
      {{}, "no shortcuts"},
      {{{"", "Ctrl+M", "x"}}, "without an id"},
      {{{"a", "Ctrl+M", "x"}, {"a", "Ctrl+N", "y"}}, "more than once"},
      {{{"a", "Ctrl+Shift+", "x"}}, "Ctrl+Shift+"},
  };
  for (const auto& c : cases) {
    auto opened = PortalHotkeys::open();
    ASSERT_TRUE(opened) << opened.error();
    Binding b;
    b.hotkeys = std::move(opened.value());
    b.start(c.shortcuts);
    // Checked without pumping the event loop, so this passes only if bind() calls back before it
    // returns.
    ASSERT_TRUE(b.outcome.has_value()) << c.expected;
    ASSERT_FALSE(*b.outcome) << c.expected;
    EXPECT_NE(b.outcome->error().find(c.expected), std::string::npos) << b.outcome->error();
  }
  EXPECT_TRUE(portal.calls("CreateSession").empty());

  // A second bind() on one object: the portal binds a session once.
  Binding b = bind_now();
  ASSERT_TRUE(b.outcome && *b.outcome);
  // Cleared so that the next check sees the answer to the second bind() and not the old success.
  b.outcome.reset();
  b.start();
  ASSERT_TRUE(b.outcome.has_value());
  ASSERT_FALSE(*b.outcome);
  EXPECT_NE(b.outcome->error().find("only once"), std::string::npos) << b.outcome->error();
  EXPECT_EQ(portal.calls("CreateSession").size(), 1u);
}

// A data folder whose applications/ holds desktop entries, as the portal's
// registry looks them up.
class DataHome {
 public:
  explicit DataHome(const std::vector<std::string>& app_ids = {}) {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/k7m-portal-data-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::filesystem::create_directories(dir_ / "applications");
    for (const auto& id : app_ids) {
      std::ofstream(dir_ / "applications" / (id + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Test\nExec=/bin/true\n";
    }
  }
  ~DataHome() { std::filesystem::remove_all(dir_); }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;
  // Meant for the environment of a Standin. Tests declare the DataHome before the Standin, so the
  // process is gone before the folder is deleted.
  std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + dir_.string()}; }
  std::filesystem::path path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The desktop entry has to be named after exactly this id for the registration to find it, here
// "org.example.K7mTest.desktop".
const std::string kAppId = "org.example.K7mTest";

// Portals since 1.21 serve an unsandboxed program only once it registered,
// as the first call of its connection: also when Qt's own connection spoke
// to the portal before.
TEST(PortalRegistry, RegistersFirstOnAConnectionOfItsOwn) {
  DataHome data({kAppId});
  Standin portal({"--registry"}, data.env());
  ASSERT_TRUE(portal.ready());
  QDBusMessage get = QDBusMessage::createMethodCall(
      kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
  // This uses up the first call of Qt's shared connection. Registering over that connection would
  // now come too late, so the client can succeed only over a second one.
  ASSERT_EQ(QDBusConnection::sessionBus().call(get).type(), QDBusMessage::ReplyMessage);

  Binding b;
  auto opened = PortalHotkeys::open(kAppId);
  ASSERT_TRUE(opened) << opened.error();
  b.hotkeys = std::move(opened.value());
  b.start();
  ASSERT_TRUE(b.wait());
  ASSERT_TRUE(*b.outcome) << b.outcome->error();
  const auto registered = portal.events("registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["app_id"], kAppId);
  // baseService() is the unique bus name of the shared connection. The registration has to come
  // from another name, and CreateSession from that same other name, because a registration counts
  // for one connection only.
  EXPECT_NE(registered[0]["sender"],
            QDBusConnection::sessionBus().baseService().toStdString());
  EXPECT_EQ(portal.calls("CreateSession").at(0)["sender"], registered[0]["sender"]);
  EXPECT_EQ(portal.calls("Register").size(), 1u);
}

TEST(PortalRegistry, WithoutARegistrationTheRefusalSaysWhy) {
  struct Case {
    std::string app_id;
    std::vector<std::string> expected;
  };
  // The empty id leaves nothing to register, so only the portal's refusal is expected. The second
  // id has no entry in the data folder: the message then has to hold the refusal, the failed
  // registration and the reason for it.
  const std::vector<Case> cases = {
      {"", {"An app id is required"}},
      {"org.example.NotInstalled",
       {"An app id is required", "registering as org.example.NotInstalled failed",
        "App info not found"}},
  };
  DataHome data({kAppId});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    Standin portal({"--registry"}, data.env());
    ASSERT_TRUE(portal.ready());
    auto opened = PortalHotkeys::open(c.app_id);
    ASSERT_TRUE(opened) << opened.error();
    Binding b;
    b.hotkeys = std::move(opened.value());
    b.start();
    ASSERT_TRUE(b.wait());
    ASSERT_FALSE(*b.outcome);
    for (const auto& text : c.expected) {
      EXPECT_NE(b.outcome->error().find(text), std::string::npos) << b.outcome->error();
    }
  }
}

// KDE Plasma 5.27 takes the shortcuts from CreateSession alone, and opens
// its shortcut settings at every BindShortcuts: bound there, they are used
// as listed, with no settings window.
TEST(PortalHotkeys, PlasmaTakesTheShortcutsFromCreateSession) {
  Standin portal({"--plasma-5-27"});
  ASSERT_TRUE(portal.ready());
  Binding b = bind_now();
  ASSERT_TRUE(b.outcome && *b.outcome) << (b.outcome ? b.outcome->error() : "");
  EXPECT_EQ(b.outcome->value(),
            (std::vector<Bound>{{"toggle", "CTRL+SHIFT+m"}, {"ptt", "CTRL+SHIFT+space"}}));
  // The shortcuts have to travel in the CreateSession options, in the same form BindShortcuts
  // would take. ListShortcuts then tells which keys they got, so BindShortcuts is not needed.
  const json options = portal.calls("CreateSession").at(0)["args"]["options"];
  EXPECT_EQ(options["shortcuts"],
            json::parse(R"([["toggle", {"description": "Микрофон вкл/выкл",
                                        "preferred_trigger": "CTRL+SHIFT+m"}],
                            ["ptt", {"description": "Говорить, пока зажато",
                                     "preferred_trigger": "CTRL+SHIFT+space"}]])"));
  EXPECT_EQ(portal.calls("ListShortcuts").size(), 1u);
  EXPECT_TRUE(portal.calls("BindShortcuts").empty());
  EXPECT_TRUE(portal.events("settings-opened").empty());

  EXPECT_NE(portal.control(QStringLiteral("Press"), {QStringLiteral("CTRL+SHIFT+space"), true}),
            "");
  portal.control(QStringLiteral("Press"), {QStringLiteral("CTRL+SHIFT+space"), false});
  ASSERT_TRUE(pump_until([&] { return b.events.size() >= 2; }));
  EXPECT_EQ(b.events, (std::vector<std::pair<std::string, bool>>{{"ptt", true}, {"ptt", false}}));
}

// The session token stays the same from launch to launch, so the desktop's
// component (named after app id and token) is found again, with the keys
// the user gave it, and nothing is bound anew.
TEST(PortalHotkeys, ARelaunchFindsItsOwnBindingAndTheUsersKeys) {
  for (const char* mode : {"", "--plasma-5-27"}) {
    SCOPED_TRACE(*mode ? mode : "generic portal");
    // The generic portal gets an empty list of options, since an empty string would still be
    // passed on as an argument.
    Standin portal(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
    ASSERT_TRUE(portal.ready());
    {
      Binding first = bind_now();
      ASSERT_TRUE(first.outcome && *first.outcome);
      portal.control(QStringLiteral("SetTrigger"),
                     {QStringLiteral("toggle"), QStringLiteral("CTRL+ALT+k")});
      if (*mode) {
        // Plasma 5.27 does not say so (no ShortcutsChanged).
        pump_for(200ms);
        EXPECT_EQ(first.bound_calls, 1);
      } else {
        // The changed key arrives through the same callback as the first answer, as a second call
        // with the full list and not just the shortcut that changed.
        ASSERT_TRUE(pump_until([&] { return first.bound_calls == 2; }));
        ASSERT_TRUE(*first.outcome);
        EXPECT_EQ(first.outcome->value(),
                  (std::vector<Bound>{{"toggle", "CTRL+ALT+k"}, {"ptt", "CTRL+SHIFT+space"}}));
      }
    }
    // Taken after the first launch and compared after the second, so the check holds for both
    // modes, whether or not the first launch needed BindShortcuts.
    const std::size_t binds = portal.calls("BindShortcuts").size();
    Binding again = bind_now();
    ASSERT_TRUE(again.outcome && *again.outcome) << again.outcome->error();
    EXPECT_EQ(again.outcome->value(),
              (std::vector<Bound>{{"toggle", "CTRL+ALT+k"}, {"ptt", "CTRL+SHIFT+space"}}));
    EXPECT_EQ(portal.calls("BindShortcuts").size(), binds);
    const auto created = portal.calls("CreateSession");
    ASSERT_EQ(created.size(), 2u);
    // The handle's last part comes from this token. A token that differed between the two launches
    // would make the second look like a new program, and CTRL+ALT+k would be lost.
    EXPECT_EQ(created[0]["args"]["options"]["session_handle_token"],
              created[1]["args"]["options"]["session_handle_token"]);
    EXPECT_NE(portal.control(QStringLiteral("Press"), {QStringLiteral("CTRL+ALT+k"), true}), "");
    ASSERT_TRUE(pump_until([&] { return !again.events.empty(); }));
    EXPECT_EQ(again.events.front(), (std::pair<std::string, bool>{"toggle", true}));
  }
}

// A portal restarted (or crashed and started again) knows neither the
// connection nor the session: the client says the keys are gone, registers
// and binds again, and the keys work once more.
TEST(PortalHotkeys, APortalRestartIsFollowed) {
  DataHome data({kAppId});
  const std::string state = (data.path() / "components.json").string();
  const std::vector<std::string> options = {"--registry", "--plasma-5-27", "--state", state};
  auto portal = std::make_unique<Standin>(options, data.env());
  ASSERT_TRUE(portal->ready());
  Binding b;
  auto opened = PortalHotkeys::open(kAppId);
  ASSERT_TRUE(opened) << opened.error();
  b.hotkeys = std::move(opened.value());
  b.start();
  ASSERT_TRUE(b.wait());
  ASSERT_TRUE(*b.outcome) << b.outcome->error();

  portal.reset();
  // The answers are counted in order: 1 is the first binding, 2 the loss of the portal, 3 the new
  // binding. An error between two successes is therefore part of the contract here.
  ASSERT_TRUE(pump_until([&] { return b.bound_calls == 2; }));
  ASSERT_FALSE(*b.outcome);
  EXPECT_NE(b.outcome->error().find("left the session bus"), std::string::npos);

  portal = std::make_unique<Standin>(options, data.env());
  ASSERT_TRUE(portal->ready());
  ASSERT_TRUE(pump_until([&] { return b.bound_calls == 3; }));
  ASSERT_TRUE(*b.outcome) << b.outcome->error();
  EXPECT_EQ(b.outcome->value(),
            (std::vector<Bound>{{"toggle", "CTRL+SHIFT+m"}, {"ptt", "CTRL+SHIFT+space"}}));
  EXPECT_EQ(portal->events("registered").size(), 1u);
  portal->control(QStringLiteral("Press"), {QStringLiteral("CTRL+SHIFT+m"), true});
  ASSERT_TRUE(pump_until([&] { return !b.events.empty(); }));
  EXPECT_EQ(b.events.back(), (std::pair<std::string, bool>{"toggle", true}));
}

// The portal may end a session itself (Session::Closed): a new one binds the
// keys again.
TEST(PortalHotkeys, AClosedSessionIsBoundAgain) {
  Standin portal;
  ASSERT_TRUE(portal.ready());
  Binding b = bind_now();
  ASSERT_TRUE(b.outcome && *b.outcome);
  portal.control(QStringLiteral("CloseSession"), {QString()});
  // Here the second answer is already the new binding. Unlike a portal that leaves the bus, a
  // closed session is not reported as an error in between; such a report would be number 2 and
  // fail the next check.
  ASSERT_TRUE(pump_until([&] { return b.bound_calls == 2; }));
  ASSERT_TRUE(*b.outcome) << b.outcome->error();
  EXPECT_EQ(b.outcome->value().size(), 2u);
  EXPECT_EQ(portal.calls("CreateSession").size(), 2u);
  portal.control(QStringLiteral("Activate"), {QString(), QStringLiteral("ptt")});
  ASSERT_TRUE(pump_until([&] { return !b.events.empty(); }));
  EXPECT_EQ(b.events.front(), (std::pair<std::string, bool>{"ptt", true}));
}

// Opening asks the portal nothing; what is missing is bind()'s answer, in
// one line. A portal that comes to the bus afterwards binds the keys.
TEST(PortalHotkeys, AMissingPortalIsTheAnswerToBind) {
  struct Case {
    std::vector<std::string> standin_options;
    bool run_standin;
    std::string expected;
  };
  // No portal at all, a portal without the GlobalShortcuts interface, and one that reports version
  // 0. Only the first case can go on to the late start below.
  const std::vector<Case> cases = {
      {{}, false, "no desktop portal (org.freedesktop.portal.Desktop) on the session bus"},
      {{"--without-global-shortcuts"}, true, "has no global shortcuts"},
      {{"--version", "0"}, true, "no usable version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Standin can be neither copied nor moved, so the optional builds it in place, and only for
    // the cases that need it.
    std::optional<Standin> portal;
    if (c.run_standin) {
      portal.emplace(c.standin_options);
      ASSERT_TRUE(portal->ready());
    }
    Binding b = bind_now();
    ASSERT_TRUE(b.outcome);
    ASSERT_FALSE(*b.outcome);
    EXPECT_NE(b.outcome->error().find(c.expected), std::string::npos) << b.outcome->error();
    EXPECT_EQ(b.outcome->error().find('\n'), std::string::npos);
    if (c.run_standin) {
      EXPECT_TRUE(portal->calls("CreateSession").empty());
      continue;
    }
    // The Binding whose bind() has just failed is still alive. It has to notice the new owner of
    // the bus name and bind by itself, without another bind() call.
    Standin late;
    ASSERT_TRUE(late.ready());
    ASSERT_TRUE(pump_until([&] { return b.bound_calls == 2; }));
    ASSERT_TRUE(*b.outcome) << b.outcome->error();
    EXPECT_EQ(b.outcome->value().size(), 2u);
  }
}

// A portal that does not answer yet (starting at login, or stuck) holds
// nothing up: open() and bind() return while its first call is unanswered,
// and the answer binds the keys when it comes.
TEST(PortalHotkeys, APortalThatAnswersLateIsWaitedForWithoutBlocking) {
  for (const std::string& app_id : std::vector<std::string>{"", kAppId}) {
    SCOPED_TRACE(app_id.empty() ? "without an app id" : "registering");
    DataHome data({kAppId});
    Standin portal({"--registry"}, data.env());
    ASSERT_TRUE(portal.ready());
    // Set before open(), so that the client's very first call is the one held back. Which call
    // that is depends on the app id: Register with one, Get without.
    portal.configure({{"hold", true}});
    auto opened = PortalHotkeys::open(app_id);
    ASSERT_TRUE(opened) << opened.error();
    Binding b;
    b.hotkeys = std::move(opened.value());
    b.start();
    ASSERT_TRUE(pump_until([&] { return !portal.events("held").empty(); }));
    // Reaching this line shows that open() and bind() returned with the call unanswered, and the
    // empty outcome shows that waiting is not reported as a failure.
    EXPECT_FALSE(b.outcome.has_value());
    EXPECT_EQ(portal.events("held").at(0)["call"], app_id.empty() ? "Get" : "Register");
    EXPECT_EQ(portal.control(QStringLiteral("Release")), "1");
    ASSERT_TRUE(b.wait());
    // Without registering, the registry portal refuses; registered, it binds.
    if (app_id.empty()) {
      ASSERT_FALSE(*b.outcome);
      EXPECT_NE(b.outcome->error().find("An app id is required"), std::string::npos);
    } else {
      ASSERT_TRUE(*b.outcome) << b.outcome->error();
      EXPECT_EQ(b.outcome->value(),
                (std::vector<Bound>{{"toggle", "CTRL+SHIFT+m"}, {"ptt", "CTRL+SHIFT+space"}}));
    }
  }
}

// Runs in a child without a session bus; see WithoutASessionBus.
TEST(NoBusChild, OpenFailsWithADescription) {
  // In the ordinary run the marker is "private" and the test is skipped, since a bus is there.
  // Only the child started by WithoutASessionBus goes further.
  if (std::getenv(kBusMarker) == nullptr || std::string(std::getenv(kBusMarker)) != "none") {
    GTEST_SKIP();
  }
  const auto opened = PortalHotkeys::open();
  ASSERT_FALSE(opened);
  // The parent looks for this line in the child's output.
  std::printf("open error: %s\n", opened.error().c_str());
  EXPECT_NE(opened.error().find("no D-Bus session bus"), std::string::npos) << opened.error();
}

TEST(PortalHotkeys, WithoutASessionBus) {
  int out = -1;
  const pid_t pid =
      spawn({"/proc/self/exe", "--gtest_filter=NoBusChild.*"}, &out,
            {std::string(kBusMarker) + "=none", "DBUS_SESSION_BUS_ADDRESS=disabled:"});
  ASSERT_GT(pid, 0);
  std::string output;
  char buffer[4096];
  // Reads to end of file before waiting for the exit: in the other order, a child that filled the
  // pipe would block, and both sides would wait for each other.
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // The exit status alone is not enough, as a skipped test also gives 0. The text proves that the
  // child got as far as open().
  EXPECT_NE(output.find("open error: no D-Bus session bus"), std::string::npos) << output;
}

// Runs this program again inside `dbus-run-session` with a bus of its own
// that activates nothing, and returns its exit status.
int run_on_private_bus(const std::vector<std::string>& arguments) {
  char dir_template[] = "/tmp/k7m-portal-bus-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string config = std::string(dir) + "/session.conf";
  {
    // The block closes the stream, and so writes the file out, before dbus-run-session reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:dir=" << dir << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
  }
  // Named by its real path: /proc/self/exe would be dbus-run-session.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::vector<std::string> args = {"/usr/bin/dbus-run-session", "--config-file=" + config, "--",
                                   std::string(self, static_cast<std::size_t>(n))};
  // The old argv[0] is skipped because the real path has taken its place. The "--" before that
  // path keeps options such as --gtest_filter from being read by dbus-run-session.
  args.insert(args.end(), arguments.begin() + 1, arguments.end());
  const pid_t pid = spawn(args, nullptr, {std::string(kBusMarker) + "=private"});
  int status = 1;
  if (pid > 0) waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start dbus-run-session\n");
    return 1;
  }
  // A death by signal becomes 128 plus its number, as shells report it: SIGTERM, 15, gives 143.
  // The caller of the test program thus still sees a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace
}  // namespace k7m::shell::qt

int main(int argc, char** argv) {
  // InitGoogleTest removes its own flags from argv. Without this copy, a filter given on the
  // command line would not reach the inner run.
  const std::vector<std::string> arguments(argv, argv + argc);  // before gtest takes its flags
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no bus, so this works even where dbus-run-session cannot be started.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (std::getenv(k7m::shell::qt::kBusMarker) == nullptr) {
    return k7m::shell::qt::run_on_private_bus(arguments);
  }
  // Ends with dbus-run-session (and so with the bus) if that is stopped.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Has to exist before the tests run: it provides the event loop that pump_until() drives and the
  // main thread that Binding compares against.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
