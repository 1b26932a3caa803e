// System-wide hotkeys on a real X server: a private Xvfb that this program
// starts and ends, keys typed through XTest, and other X clients (separate
// connections) that hold combinations or have the keyboard focus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/qt/hotkeys_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace k7m::shell::qt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_display;  // the private Xvfb's, e.g. ":5"; empty in the child runs

// Runs the Qt event loop until `done` holds or `limit` has passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto end = Clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents();
    if (done()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// What a listener saw, in order: true for a press, false for a release.
struct Seen {
  std::vector<bool> events;
  bool on_main_thread = true;
  X11Hotkeys::Listener listener() {
    return [this](bool pressed) {
      on_main_thread = on_main_thread && QThread::currentThread() == qApp->thread();
      events.push_back(pressed);
    };
  }
};

std::vector<bool> taps(int n) {
  std::vector<bool> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(true);
    v.push_back(false);
  }
  return v;
}

// Our own X connection, as another program would have: types keys through
// XTest, holds combinations, changes the keyboard.
class XClient {
 public:
  XClient() : dpy_(XOpenDisplay(g_display.c_str())) {}
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* dpy() const { return dpy_; }
  ::Window root() const { return DefaultRootWindow(dpy_); }

  void key(int keycode, bool down) {
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void keys(std::initializer_list<std::pair<int, bool>> seq) {
    for (auto [kc, down] : seq) XTestFakeKeyEvent(dpy_, static_cast<unsigned>(kc), down, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// Keycodes of the US keyboard, read once while the layout is "us"; they name
// physical keys and stay valid whatever layout is switched on later.
struct Keys {
  int ctrl, shift, m, space, a;
};
Keys g_keys;

// A plain X client window that has the focus and writes down the key
// presses it gets, like xev.
class Recorder {
 public:
  Recorder() {
    Display* d = client_.dpy();
    window_ = XCreateSimpleWindow(d, client_.root(), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, window_);
    XEvent ev;
    do XWindowEvent(d, window_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
  }
  ~Recorder() {
    XDestroyWindow(client_.dpy(), window_);
    XSync(client_.dpy(), False);
  }

  // Key presses received so far, by keycode.
  int presses_of(int keycode) {
    Display* d = client_.dpy();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress) pressed_.push_back(static_cast<int>(ev.xkey.keycode));
    }
    int n = 0;
    for (int kc : pressed_) n += kc == keycode;
    return n;
  }

 private:
  XClient client_;
  ::Window window_ = 0;
  std::vector<int> pressed_;
};

int g_bad_access = 0;
int count_errors(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) ++g_bad_access;
  return 0;
}

// Whether another client can take a combination right now (nobody holds it).
bool free_to_grab(int keycode, unsigned modifiers) {
  XClient other;
  g_bad_access = 0;
  XErrorHandler previous = XSetErrorHandler(count_errors);
  XGrabKey(other.dpy(), keycode, modifiers, other.root(), False, GrabModeAsync, GrabModeAsync);
  XSync(other.dpy(), False);
  XSetErrorHandler(previous);
  return g_bad_access == 0;
}

std::unique_ptr<X11Hotkeys> open_hotkeys() {
  auto opened = X11Hotkeys::open();
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(opened.value()) : nullptr;
}

void run_command(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display.empty()) GTEST_SKIP() << "runs on the private X server only";
    hotkeys_ = open_hotkeys();
    ASSERT_TRUE(hotkeys_);
  }
  void TearDown() override {
    // Leave no key down for the next test.
    if (!g_display.empty()) {
      keyboard_.keys({{g_keys.m, false}, {g_keys.space, false}, {g_keys.a, false},
                      {g_keys.shift, false}, {g_keys.ctrl, false}});
    }
    hotkeys_.reset();
    pump_for(20ms);
  }

  void tap(int key) {
    keyboard_.keys({{g_keys.ctrl, true}, {g_keys.shift, true}, {key, true}, {key, false},
                    {g_keys.shift, false}, {g_keys.ctrl, false}});
  }

  std::unique_ptr<X11Hotkeys> hotkeys_;
  XClient keyboard_;
  Seen toggle_;
  Seen ptt_;
};

TEST_F(X11HotkeysTest, EachTapGivesOnePressThenOneRelease) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener()));
  // Press and release reach the server together, faster than the component
  // can ask for releases: the release must still come, and after the press.
  for (int i = 0; i < 25; ++i) tap(g_keys.space);
  EXPECT_TRUE(pump_until([&] { return ptt_.events.size() >= 50; }));
  pump_for(50ms);
  EXPECT_EQ(ptt_.events, taps(25));
  EXPECT_TRUE(toggle_.events.empty());

  tap(g_keys.m);
  EXPECT_TRUE(pump_until([&] { return toggle_.events.size() >= 2; }));
  EXPECT_EQ(toggle_.events, taps(1));
  EXPECT_TRUE(toggle_.on_main_thread && ptt_.on_main_thread);
}

TEST_F(X11HotkeysTest, AHeldKeyGivesOnePressAndReleasesWhenItsKeyIsUp) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener()));
  Recorder focused;

  // Held past the server's auto-repeat delay, with the modifiers down.
  keyboard_.keys({{g_keys.ctrl, true}, {g_keys.shift, true}, {g_keys.m, true}});
  pump_for(1500ms);
  EXPECT_EQ(toggle_.events, std::vector<bool>{true});
  keyboard_.key(g_keys.m, false);
  EXPECT_TRUE(pump_until([&] { return toggle_.events.size() >= 2; }));
  EXPECT_EQ(toggle_.events, taps(1));

  // Letting go of the modifiers first keeps the hold until Space is up. The
  // Space key goes on repeating meanwhile, to the focused window: that shows
  // the repeats are real, and that none of them counts as a press.
  keyboard_.key(g_keys.space, true);
  ASSERT_TRUE(pump_until([&] { return !ptt_.events.empty(); }));
  keyboard_.keys({{g_keys.shift, false}, {g_keys.ctrl, false}});
  pump_for(1500ms);
  EXPECT_GE(focused.presses_of(g_keys.space), 2);
  EXPECT_EQ(ptt_.events, std::vector<bool>{true});
  keyboard_.key(g_keys.space, false);
  EXPECT_TRUE(pump_until([&] { return ptt_.events.size() >= 2; }));
  EXPECT_EQ(ptt_.events, taps(1));
  EXPECT_EQ(toggle_.events, taps(1));
}

// Each auto-repeat of a held combination grabs the keyboard for us again
// until the component lets go; a release that falls into that moment must
// count too. Grabbing the server holds back the component's requests (its
// ungrab) while the server's own auto-repeat and our XTest keys go on.
TEST_F(X11HotkeysTest, AReleaseWhileARepeatHasTheKeyboardGrabbedCounts) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  keyboard_.keys({{g_keys.ctrl, true}, {g_keys.shift, true}, {g_keys.m, true}});
  ASSERT_TRUE(pump_until([&] { return !toggle_.events.empty(); }));
  pump_for(100ms);
  XGrabServer(keyboard_.dpy());
  XSync(keyboard_.dpy(), False);
  std::this_thread::sleep_for(900ms);  // past the first repeat
  keyboard_.key(g_keys.m, false);
  XUngrabServer(keyboard_.dpy());
  XSync(keyboard_.dpy(), False);
  EXPECT_TRUE(pump_until([&] { return toggle_.events.size() >= 2; }));
  EXPECT_EQ(toggle_.events, taps(1));
}

TEST_F(X11HotkeysTest, TypingDuringAHoldReachesTheFocusedWindow) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener()));
  Recorder focused;
  keyboard_.keys({{g_keys.ctrl, true}, {g_keys.shift, true}, {g_keys.space, true}});
  ASSERT_TRUE(pump_until([&] { return !ptt_.events.empty(); }));
  for (int i = 0; i < 3; ++i) keyboard_.keys({{g_keys.a, true}, {g_keys.a, false}});
  EXPECT_TRUE(pump_until([&] { return focused.presses_of(g_keys.a) == 3; }));
  EXPECT_EQ(ptt_.events, std::vector<bool>{true});
  keyboard_.key(g_keys.space, false);
  EXPECT_TRUE(pump_until([&] { return ptt_.events.size() >= 2; }));
  // The combination itself is ours alone.
  EXPECT_EQ(focused.presses_of(g_keys.space), 0);
}

// Lock modifiers and layouts are keyboard state the user changes at any time,
// before or after the hotkeys are registered.
TEST_F(X11HotkeysTest, WorksWhateverLocksAndLayout) {
  XClient setup;
  Display* d = setup.dpy();
  // Scroll Lock sits on no modifier in the default map; give it one, as many
  // desktops do, before registering.
  XModifierKeymap* map = XGetModifierMapping(d);
  map = XInsertModifiermapEntry(map, XKeysymToKeycode(d, XK_Scroll_Lock), Mod3MapIndex);
  ASSERT_EQ(XSetModifierMapping(d, map), MappingSuccess);
  XFreeModifiermap(map);
  XSync(d, False);
  hotkeys_ = open_hotkeys();
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener()));

  const unsigned num_lock = XkbKeysymToModifiers(d, XK_Num_Lock);
  ASSERT_NE(num_lock, 0u);
  struct Case {
    const char* name;
    unsigned locks;
    const char* layout;  // setxkbmap arguments, or nullptr to keep the US layout
    int group;           // group to lock, as a group switch does
  };
  const Case cases[] = {
      {"Caps Lock", LockMask, nullptr, 0},
      {"Num Lock", num_lock, nullptr, 0},
      {"Scroll Lock", Mod3Mask, nullptr, 0},
      {"all locks", LockMask | num_lock | Mod3Mask, nullptr, 0},
      {"us,ru switched to ru", 0, "-layout us,ru -option grp:alt_shift_toggle", 1},
      {"us,ru switched to ru, Caps Lock", LockMask, "-layout us,ru", 1},
      {"ru alone", 0, "-layout ru", 0},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.layout != nullptr) run_command("setxkbmap -display " + g_display + " " + c.layout);
    XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(c.group));
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask | num_lock | Mod3Mask, c.locks);
    XSync(d, False);
    XkbStateRec state;
    XkbGetState(d, XkbUseCoreKbd, &state);
    ASSERT_EQ(state.locked_mods & (LockMask | num_lock | Mod3Mask), c.locks);
    ASSERT_EQ(state.locked_group, c.group);

    tap(g_keys.m);
    tap(g_keys.space);
    ++expected;
    EXPECT_TRUE(pump_until([&] { return ptt_.events.size() >= 2u * expected; }));
    EXPECT_EQ(toggle_.events, taps(expected));
    EXPECT_EQ(ptt_.events, taps(expected));
  }
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask | num_lock | Mod3Mask, 0);
  XkbLockGroup(d, XkbUseCoreKbd, 0);
  XSync(d, False);
  run_command("setxkbmap -display " + g_display + " -layout us -option");
}

TEST_F(X11HotkeysTest, RegisteringUnderARussianLayoutFindsTheUsKeys) {
  // A keymap with no Latin letters at all: the M key is found by position.
  run_command("setxkbmap -display " + g_display + " -layout ru");
  hotkeys_ = open_hotkeys();
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener()));
  tap(g_keys.m);
  tap(g_keys.space);
  EXPECT_TRUE(pump_until([&] { return ptt_.events.size() >= 2 && toggle_.events.size() >= 2; }));
  EXPECT_EQ(toggle_.events, taps(1));
  EXPECT_EQ(ptt_.events, taps(1));
  run_command("setxkbmap -display " + g_display + " -layout us");
}

TEST_F(X11HotkeysTest, ACombinationHeldElsewhereFailsAndLeavesNothingTaken) {
  const unsigned ctrl_shift = ControlMask | ShiftMask;
  XClient other;
  // The other program holds only the Num Lock mix, so some of our grabs
  // succeed before one fails; those must be given back.
  XGrabKey(other.dpy(), g_keys.m, ctrl_shift | Mod2Mask, other.root(), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other.dpy(), False);

  const Status toggle = hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener());
  ASSERT_FALSE(toggle);
  EXPECT_NE(toggle.error().find("Ctrl+Shift+M"), std::string::npos) << toggle.error();
  EXPECT_NE(toggle.error().find("taken"), std::string::npos) << toggle.error();
  EXPECT_TRUE(free_to_grab(g_keys.m, ctrl_shift));
  EXPECT_TRUE(free_to_grab(g_keys.m, ctrl_shift | LockMask));

  // Another combination still works on the same connection.
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener()));
  tap(g_keys.space);
  EXPECT_TRUE(pump_until([&] { return ptt_.events.size() >= 2; }));
  EXPECT_EQ(ptt_.events, taps(1));
}

TEST_F(X11HotkeysTest, OnlyPushToTalkHeldElsewhere) {
  XClient other;
  XGrabKey(other.dpy(), g_keys.space, ControlMask | ShiftMask, other.root(), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other.dpy(), False);
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  const Status ptt = hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", ptt_.listener());
  ASSERT_FALSE(ptt);
  EXPECT_NE(ptt.error().find("Ctrl+Shift+Space"), std::string::npos) << ptt.error();
  tap(g_keys.m);
  EXPECT_TRUE(pump_until([&] { return toggle_.events.size() >= 2; }));
  EXPECT_EQ(toggle_.events, taps(1));
}

TEST_F(X11HotkeysTest, RefusedRegistrations) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  const std::pair<std::string, std::string> cases[] = {
      {"CmdOrCtrl+Shift+", "invalid shortcut"},
      {"Ctrl+Shift+M", "already registered"},
  };
  for (const auto& [accelerator, why] : cases) {
    const Status s = hotkeys_->register_hotkey(accelerator, ptt_.listener());
    ASSERT_FALSE(s) << accelerator;
    EXPECT_NE(s.error().find(why), std::string::npos) << s.error();
  }
  tap(g_keys.m);
  EXPECT_TRUE(pump_until([&] { return toggle_.events.size() >= 2; }));
  EXPECT_EQ(toggle_.events, taps(1));
  EXPECT_TRUE(ptt_.events.empty());
}

TEST_F(X11HotkeysTest, ShutdownGivesTheCombinationsBackAndSilencesListeners) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", toggle_.listener()));
  EXPECT_FALSE(free_to_grab(g_keys.m, ControlMask | ShiftMask));
  // The component ends just as its first queued call is about to run: that
  // call, and any queued behind it, must find nobody to tell.
  struct EndAtFirstCall : QObject {
    std::unique_ptr<X11Hotkeys>* hotkeys;
    bool ended = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (!ended && watched == qApp && event->type() == QEvent::MetaCall) {
        ended = true;
        hotkeys->reset();
      }
      return false;
    }
  } end_at_first_call;
  end_at_first_call.hotkeys = &hotkeys_;
  qApp->installEventFilter(&end_at_first_call);
  tap(g_keys.m);
  EXPECT_TRUE(pump_until([&] { return end_at_first_call.ended; }));
  qApp->removeEventFilter(&end_at_first_call);
  // A call queued now runs after whatever was queued before it.
  bool flushed = false;
  QMetaObject::invokeMethod(qApp, [&flushed] { flushed = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(pump_until([&] { return flushed; }));
  EXPECT_FALSE(hotkeys_);
  EXPECT_TRUE(toggle_.events.empty());
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask)}) {
    EXPECT_TRUE(free_to_grab(g_keys.m, ControlMask | ShiftMask | locks)) << locks;
  }
}

// Without X11 the component only explains itself. This runs in a child
// process whose Qt uses another platform; see SessionsWithoutX11.
TEST(NoX11Child, OpenFailsWithADescription) {
  if (QGuiApplication::platformName() == QLatin1String("xcb")) GTEST_SKIP();
  const auto opened = X11Hotkeys::open();
  ASSERT_FALSE(opened);
  std::printf("open error: %s\n", opened.error().c_str());
  EXPECT_NE(opened.error().find("X11"), std::string::npos) << opened.error();
}

TEST(SessionsWithoutX11, RegistrationFailsWithoutACrash) {
  if (g_display.empty()) GTEST_SKIP();
  for (bool with_display : {false, true}) {
    SCOPED_TRACE(with_display ? "DISPLAY set" : "no DISPLAY");
    // Qt's threads run here, so the child only calls exec: everything it
    // needs is built before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
      if (!with_display && entry.rfind("DISPLAY=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "hotkeys_x11_test";
    char filter[] = "--gtest_filter=NoX11Child.*";
    char* args[] = {name, filter, nullptr};

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execve("/proc/self/exe", args, envp.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A private X server on a free display number, ended when this goes.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace
}  // namespace k7m::shell::qt

int main(int argc, char** argv) {
  using namespace k7m::shell::qt;
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && std::string(platform) != "xcb") {
    // The child run of SessionsWithoutX11.
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
  }
  Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  g_display = xvfb.display();
  setenv("DISPLAY", g_display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // No session bus wanted, and none autolaunched behind our back.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  int result = 1;
  {
    QGuiApplication app(argc, argv);
    XClient client;
    Display* d = client.dpy();
    g_keys = {XKeysymToKeycode(d, XK_Control_L), XKeysymToKeycode(d, XK_Shift_L),
              XKeysymToKeycode(d, XK_m), XKeysymToKeycode(d, XK_space),
              XKeysymToKeycode(d, XK_a)};
    result = RUN_ALL_TESTS();
  }
  return result;
}
