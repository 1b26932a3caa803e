// The single-instance guard and hand-over, with real processes, real locks and
// real sockets. Each test gets its own XDG_RUNTIME_DIR; every process a test
// starts is ended by the fixture.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "shell/qt/handover_server.h"
#include "shell/qt/instance_guard.h"

// Tests the guard and the hand-over from both sides: most tests hold one end inside the test
// process, while the launcher program run as a child plays the other copies. A Spawn describes a
// child, spawn() forks it and files a Child with its pipes, and the two ends meet through
// XDG_RUNTIME_DIR, which the fixture sets and children inherit through environ. The in-process
// server shares the test's thread, so waiting goes through pump_until, which runs the Qt event
// loop and gathers the children's output and exits in the same rounds. A blocking wait would
// starve the server that a child is waiting for.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using k7m::shell::encode_handover;
using k7m::shell::qt::HandoverMessage;
using k7m::shell::qt::HandoverServer;
using k7m::shell::qt::InstanceGuard;
using Clock = std::chrono::steady_clock;
using Role = InstanceGuard::Role;

const std::string kLauncher = K7M_SINGLE_INSTANCE_LAUNCHER;
const std::string kId = "test.k7m.voice";

std::string make_temp_dir(const char* stem) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and it makes the
  // directory with mode 0700.
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Index 0 holds the "x" that the launcher puts before every field, so digits start at 1: "x6b37"
// gives 6b and 37, which is "k7". A bare "x" gives the empty string.
std::string unhex(const std::string& field) {
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
    out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
  }
  return out;
}

// An environment variable set or unset for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, because the pointer getenv returns may not outlive the setenv or unsetenv on
    // the next line.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // An empty old_ means the variable did not exist before, so it is removed again rather than set
  // to an empty value.
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A descriptor of -1 is closed or was never there, and the fixture's destructor closes the others.
// status is the raw waitpid value and means nothing until exited is true.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input; closing it ends a primary launcher
  int out = -1;  // its standard output
  int out_write = -1;  // a writing end of that pipe kept here, when asked for
  std::string output;
  bool exited = false;
  int status = 0;

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream s(output);
    for (std::string line; std::getline(s, line);) result.push_back(line);
    return result;
  }
  // Compares whole lines, so "delivered" is not found in the output of a copy that said
  // "undelivered".
  bool said(const std::string& line) const {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // exited has to be tested first: status starts at 0, which the wait macros read as a normal exit
  // with code 0.
  bool exited_with_zero() const { return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // Launches a primary handed over, decoded from its "handover" lines.
  std::vector<HandoverMessage> handovers() const {
    std::vector<HandoverMessage> result;
    for (const auto& line : lines()) {
      std::istringstream s(line);
      std::string word;
      s >> word;
      if (word != "handover") continue;
      HandoverMessage m;
      // The fields follow the launcher's order: directory, token, arguments. An empty token still
      // arrives as the word "x", so the arguments after it do not move up.
      s >> word;
      m.cwd = unhex(word);
      s >> word;
      m.activation_token = unhex(word);
      while (s >> word) m.args.push_back(unhex(word));
      result.push_back(std::move(m));
    }
    return result;
  }
};

struct Spawn {
  std::vector<std::string> args;
  // A value sets the variable, nullopt removes it, and names not listed here pass through
  // unchanged.
  std::map<std::string, std::optional<std::string>> env;  // changes to this process's environment
  std::string cwd;
  int gate = -1;        // read end of a pipe: the child waits for its end of file before exec
  int gate_write = -1;  // its write end, which the child must not keep open
  bool share_output = false;  // keep a writing end of its output: Child::out_write
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : runtime_dir_(make_temp_dir("k7m-runtime")), runtime_env_("XDG_RUNTIME_DIR", runtime_dir_) {}

  ~SingleInstanceTest() override {
    // A child marked exited has already been reaped by pump_until, and its pid may belong to
    // another process by now, so only the others are killed and waited for.
    for (auto& c : children_) {
      if (!c->exited) {
        ::kill(c->pid, SIGKILL);
        ::waitpid(c->pid, nullptr, 0);
      }
      if (c->in >= 0) ::close(c->in);
      if (c->out >= 0) ::close(c->out);
      if (c->out_write >= 0) ::close(c->out_write);
    }
    // The error_code overload reports a failure instead of throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(runtime_dir_, ec);
  }

  std::string guard_dir() const { return runtime_dir_ + "/" + kId; }
  std::string socket_path() const { return guard_dir() + "/socket"; }

  Child& spawn(const Spawn& how) {
    // The environment and the argument vector are built before fork, since allocating memory in
    // the child is not async-signal-safe.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Leaves out every variable named in how.env, whether it is to be changed or removed. The
      // next loop adds back those with a value, so no name appears twice.
      if (how.env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : how.env) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    // Both arrays hold pointers into how.args and env_strings, so neither may change before execve
    // has read them. The closing null pointers are what execve stops at.
    std::vector<char*> argv, envp;
    for (const auto& a : how.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps these ends out of children started later. If a sibling kept a copy of
    // in[1], closing Child::in would no longer give this child end of file. The dup2 copies on
    // standard input and output do not carry the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      if (how.gate >= 0) {
        ::close(how.gate_write);
        char c;
        // read returns 0 only when the last write end is closed. That is why a gated child first
        // closes the copy it inherited; one copy left open would hold them all. A signal just
        // restarts the wait.
        while (::read(how.gate, &c, 1) < 0 && errno == EINTR) {
        }
      }
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // _exit leaves without running this process's exit handlers or flushing its copied stdio
      // buffers. The codes 126 and 127 make a failed chdir or exec show up as a non-zero exit
      // status.
      if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    // Duplicated before out[1] is closed. While this copy is open the pipe never reaches end of
    // file, which does no harm because pump_until learns of an exit from waitpid.
    const int out_write = how.share_output ? ::fcntl(out[1], F_DUPFD_CLOEXEC, 0) : -1;
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto c = std::make_unique<Child>();
    c->out_write = out_write;
    c->pid = pid;
    c->in = in[1];
    c->out = out[0];
    children_.push_back(std::move(c));
    return *children_.back();
  }

  // The child sees the launcher path, the identifier and then extra, so the first extra argument
  // is args[2] in the message that is handed over.
  Child& launch(std::vector<std::string> extra = {}, std::map<std::string, std::optional<std::string>> env = {}) {
    Spawn how;
    how.args = {kLauncher, kId};
    how.args.insert(how.args.end(), extra.begin(), extra.end());
    how.env = std::move(env);
    return spawn(how);
  }

  static void end_input(Child& c) {
    ::close(c.in);
    // Keeps the destructor from closing the same number again, which might by then name another
    // open descriptor.
    c.in = -1;
  }

  // Runs this process's event loop and collects the children's output and
  // exits until `done` holds; false if `limit` passed first.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Runs the in-process server and its callback. A callback may itself call spawn and
      // pump_until, as one test does. It does so before the loop over children_ starts, so no
      // iterator is in use when that vector grows.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      for (auto& c : children_) {
        // Exit first, then read: once it has exited, all it wrote is in the pipe.
        if (!c->exited && ::waitpid(c->pid, &c->status, WNOHANG) == c->pid) c->exited = true;
        char buf[4096];
        ssize_t n;
        while (c->out >= 0 && (n = ::read(c->out, buf, sizeof buf)) > 0) c->output.append(buf, n);
      }
      // Tested before the deadline, so a condition that comes true in the last round still counts.
      // A `done` that always returns false turns the call into a timed wait during which events
      // are still served.
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      ::poll(nullptr, 0, 5);
    }
  }

  // Must stay declared before runtime_env_, because members are initialised in declaration order
  // and runtime_env_ takes this value.
  std::string runtime_dir_;
  ScopedEnv runtime_env_;
  // Held by pointer so that the Child& returned by spawn stays valid when later spawns make the
  // vector reallocate.
  std::vector<std::unique_ptr<Child>> children_;
};

// Collects what the running copy's callback receives.
struct Received {
  std::vector<HandoverMessage> messages;
  // The callback keeps a pointer to this object, so a Received has to be declared before the
  // server that uses it and so outlive it.
  HandoverServer::Callback callback() {
    return [this](std::vector<std::string> args, std::string cwd, std::string token) {
      messages.push_back({std::move(args), std::move(cwd), std::move(token)});
    };
  }
};

// Returns a descriptor the caller must close, or -1. On a Unix stream socket, connect succeeds
// once the connection is queued, so success does not mean that the server has accepted it yet.
int connect_raw(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Most significant byte first: u32(1000) is 00 00 03 e8.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// --- A later launch reaches the running copy ---

struct TokenCase {
  const char* name;
  // nullopt takes the variable out of the copy's environment, so a token from the session that
  // runs the tests cannot get in.
  std::optional<std::string> xdg_activation_token;
  std::optional<std::string> desktop_startup_id;
  std::string expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TokenCase.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenTest : public SingleInstanceTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTest, LaterCopyHandsOverArgumentsDirectoryAndTokenThenExitsZero) {
  InstanceGuard guard = InstanceGuard::acquire(kId);
  ASSERT_EQ(guard.role(), Role::Primary);
  Received received;
  HandoverServer server(std::move(guard), received.callback());
  ASSERT_TRUE(server.listening());

  const std::string cwd = runtime_dir_ + "/working dir";
  fs::create_directory(cwd);
  Spawn how;
  // An empty argument, one with a space and one that is not valid UTF-8 must all arrive byte for
  // byte. The comparison below is with the whole vector, launcher path and identifier included.
  how.args = {kLauncher, kId, "--minimized", "", "two words", "https://k7m.example/voice/#x", "\xff\xfe"};
  how.cwd = cwd;
  how.env = {{"XDG_ACTIVATION_TOKEN", GetParam().xdg_activation_token},
             {"DESKTOP_STARTUP_ID", GetParam().desktop_startup_id}};
  Child& later = spawn(how);

  ASSERT_TRUE(pump_until([&] { return later.exited && !received.messages.empty(); })) << later.output;
  EXPECT_TRUE(later.exited_with_zero());
  EXPECT_EQ(later.lines(), std::vector<std::string>{"delivered"});
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0], (HandoverMessage{how.args, cwd, GetParam().expected}));
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTest,
    ::testing::Values(TokenCase{"Wayland", "wayland-token", std::nullopt, "wayland-token"},
                      TokenCase{"X11", std::nullopt, "x11-startup-id", "x11-startup-id"},
                      TokenCase{"BothPreferWayland", "wayland-token", "x11-startup-id", "wayland-token"},
                      TokenCase{"None", std::nullopt, std::nullopt, ""}),
    [](const ::testing::TestParamInfo<TokenCase>& row) { return std::string(row.param.name); });

TEST_F(SingleInstanceTest, LaterCopyReturnsOnlyAfterTheRunningCopyHandledItsLaunch) {
  // The running copy's handler writes into each later copy's own output, so
  // the pipe orders the two: what a later copy says once it is answered
  // comes after what the handler wrote. The first launch's handler takes as
  // long as a whole second launch, which it starts and sees through: had the
  // first one been answered before its handler ran, it would be gone by then.
  InstanceGuard guard = InstanceGuard::acquire(kId);
  ASSERT_EQ(guard.role(), Role::Primary);
  std::vector<Child*> copies;
  std::size_t handled = 0;
  bool first_still_waiting = false;
  auto launch_copy = [&](const std::string& name) {
    Spawn how;
    how.args = {kLauncher, kId, name};
    how.share_output = true;
    copies.push_back(&spawn(how));
  };
  HandoverServer server(std::move(guard), [&](std::vector<std::string> args, std::string, std::string) {
    // handled is both the index and the count: the first call takes copies[0] and leaves 1, so
    // "first" is expected; the second takes copies[1] and leaves 2. The reference is to the Child,
    // not to an element of copies, so it stays good when launch_copy adds to copies.
    Child& copy = *copies.at(handled++);
    ASSERT_EQ(args.back(), handled == 1 ? "first" : "second");
    const std::string line = "handled\n";
    ASSERT_EQ(::write(copy.out_write, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (handled > 1) return;
    launch_copy("second");
    // Waits inside the handler, so the server has to serve the second connection while the first
    // one's callback is still running.
    ASSERT_TRUE(pump_until([&] { return handled == 2 && copies[1]->exited; }));
    // WNOWAIT leaves the child to be reaped by pump_until, and si_pid stays 0 while it is still
    // running. Had it ended already, the nested pump would have reaped it, waitid would fail, and
    // the result would be false as well.
    siginfo_t info{};
    first_still_waiting =
        ::waitid(P_PID, copy.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  });
  launch_copy("first");

  ASSERT_TRUE(pump_until([&] { return handled == 2 && copies[0]->exited; })) << copies[0]->output;
  EXPECT_TRUE(first_still_waiting);
  for (Child* copy : copies) {
    EXPECT_EQ(copy->lines(), (std::vector<std::string>{"handled", "delivered"}));
    EXPECT_TRUE(copy->exited_with_zero());
  }
}

TEST_F(SingleInstanceTest, TwentyCopiesStartedTogetherMakeOnePrimaryAndNineteenDeliveries) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<Child*> copies;
  for (int i = 0; i < 20; ++i) {
    Spawn how;
    how.args = {kLauncher, kId, "copy-" + std::to_string(i)};
    how.gate = gate[0];
    how.gate_write = gate[1];
    copies.push_back(&spawn(how));
  }
  ::close(gate[1]);  // all twenty go at once
  ::close(gate[0]);

  auto primaries = [&] {
    std::vector<Child*> p;
    for (Child* c : copies) {
      if (c->said("primary")) p.push_back(c);
    }
    return p;
  };
  // The primary lives on while its input pipe is open, so of 20 copies exactly 19 can end, and
  // each of them must appear as one hand-over in the primary's output.
  ASSERT_TRUE(pump_until([&] {
    const auto p = primaries();
    const auto ended = std::count_if(copies.begin(), copies.end(), [](Child* c) { return c->exited; });
    return ended == 19 && p.size() == 1 && p[0]->handovers().size() == 19;
  })) << "primaries: " << primaries().size();

  Child* primary = primaries().at(0);
  std::set<std::string> expected, handed_over;
  for (int i = 0; i < 20; ++i) {
    if (copies[i] == primary) continue;
    expected.insert("copy-" + std::to_string(i));
    EXPECT_TRUE(copies[i]->exited_with_zero());
    EXPECT_EQ(copies[i]->lines(), std::vector<std::string>{"delivered"});
  }
  // args[2] is the "copy-N" name. With 19 hand-overs counted above and 19 different names
  // expected, equal sets mean that none was lost or delivered twice.
  for (const auto& m : primary->handovers()) handed_over.insert(m.args.at(2));
  EXPECT_EQ(handed_over, expected);

  end_input(*primary);
  ASSERT_TRUE(pump_until([&] { return primary->exited; }));
  EXPECT_TRUE(primary->exited_with_zero());
}

// --- A running copy that is gone ---

TEST_F(SingleInstanceTest, SocketLeftByCrashedPrimaryIsReplacedByTheNextOne) {
  Child& crashed = launch();
  ASSERT_TRUE(pump_until([&] { return crashed.said("ready"); }));
  ::kill(crashed.pid, SIGKILL);
  ASSERT_TRUE(pump_until([&] { return crashed.exited; }));
  // Checks the starting point: SIGKILL leaves no chance to clean up, so the socket file must still
  // be there for the next primary to replace.
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  InstanceGuard guard = InstanceGuard::acquire(kId);
  ASSERT_EQ(guard.role(), Role::Primary);
  Received received;
  HandoverServer server(std::move(guard), received.callback());
  Child& later = launch({"again"});
  ASSERT_TRUE(pump_until([&] { return later.exited && received.messages.size() == 1; })) << later.output;
  EXPECT_TRUE(later.said("delivered"));
  EXPECT_EQ(received.messages[0].args.back(), "again");
}

TEST_F(SingleInstanceTest, ExitRemovesSocketAndFreesGuardEvenWhileAStartedProcessLivesOn) {
  {
    InstanceGuard guard = InstanceGuard::acquire(kId);
    ASSERT_EQ(guard.role(), Role::Primary);
    HandoverServer server(std::move(guard), nullptr);
    // Such as a browser the running copy opened a link in.
    Spawn how;
    // The child is forked while the guard is held and outlives it. A flock lock belongs to the
    // open file description, which fork shares, so a lock descriptor surviving the exec would keep
    // the next launch from becoming primary.
    how.args = {"/bin/sleep", "60"};
    spawn(how);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));

  Child& next = launch();
  ASSERT_TRUE(pump_until([&] { return next.said("ready"); })) << next.output;
  end_input(next);
  ASSERT_TRUE(pump_until([&] { return next.exited; }));
  EXPECT_TRUE(next.exited_with_zero());
}

TEST_F(SingleInstanceTest, WaitingCopyTakesOverWhenTheRunningCopyExitsBeforeListening) {
  ASSERT_EQ(InstanceGuard::acquire(kId).role(), Role::Primary);  // creates the directory, then lets go
  // Holding the lock through a descriptor of its own, with nothing listening, plays a running copy
  // that has the guard but has not opened its socket.
  const int lock = ::open((guard_dir() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Child& later = launch();
  // Gives the later copy time to start and find the lock taken. The launcher waits 10 s by
  // default, so it should still be waiting when the lock is released.
  pump_until([] { return false; }, 300ms);
  ::close(lock);
  ASSERT_TRUE(pump_until([&] { return later.said("ready"); })) << later.output;
  EXPECT_EQ(later.lines().front(), "primary");
  end_input(later);
  ASSERT_TRUE(pump_until([&] { return later.exited; }));
}

// --- A later copy always ends with status 0 ---

TEST_F(SingleInstanceTest, LaterCopyExitsZeroWhenTheLockHolderNeverListens) {
  ASSERT_EQ(InstanceGuard::acquire(kId).role(), Role::Primary);
  const int lock = ::open((guard_dir() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Replaces the launcher's default wait of 10 s, so the copy gives up well within the 20 s limit
  // of pump_until.
  Child& later = launch({}, {{"K7M_TEST_WAIT_MS", "500"}});
  ASSERT_TRUE(pump_until([&] { return later.exited; }));
  ::close(lock);
  EXPECT_TRUE(later.exited_with_zero());
  EXPECT_EQ(later.lines(), std::vector<std::string>{"undelivered"});
}

TEST_F(SingleInstanceTest, LaterCopyExitsZeroWhenTheRunningCopyHangsUpMidMessage) {
  // A listener that takes the connection and closes it while the later copy
  // is still writing: the copy must not die of SIGPIPE.
  ASSERT_EQ(InstanceGuard::acquire(kId).role(), Role::Primary);
  const int lock = ::open((guard_dir() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails if the path exists, so this also depends on the guard taken and dropped above
  // having left no socket behind.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // Eight arguments of 100,000 bytes make 800,000, more than a Linux socket buffers by default, so
  // the copy is still sending after the 4096 bytes read below.
  Child& later = launch(std::vector<std::string>(8, std::string(100'000, 'a')));
  // Bounds the wait for the connection, since accept4 on its own would block for ever if the copy
  // never connected.
  pollfd incoming{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 10'000), 1);
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  char some[4096];
  ASSERT_GT(::recv(conn, some, sizeof some, MSG_WAITALL), 0);  // it has started writing
  ::close(conn);
  ASSERT_TRUE(pump_until([&] { return later.exited; }));
  ::close(listener);
  ::close(lock);
  // Death by SIGPIPE would make WIFEXITED false, so this fails for a signal as well as for a
  // non-zero code.
  EXPECT_TRUE(later.exited_with_zero()) << "status " << later.status;
  EXPECT_EQ(later.lines(), std::vector<std::string>{"undelivered"});
}

// --- Clients the running copy must not trust ---

TEST_F(SingleInstanceTest, BadClientsAreDroppedAndDoNotHoldUpLaterLaunches) {
  InstanceGuard guard = InstanceGuard::acquire(kId);
  ASSERT_EQ(guard.role(), Role::Primary);
  Received received;
  HandoverServer server(std::move(guard), received.callback(), 1s);

  // More silent clients than the running copy serves at once.
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(connect_raw(socket_path()));
    ASSERT_GE(silent.back(), 0);
  }

  const std::string valid = *encode_handover({{"/usr/bin/k7m-voice"}, "/home", "t"});
  const std::string header = "K7MH" + u32(1);
  // The cases show the layout: magic, version, body length, then a body of string count and, per
  // string, a length and its bytes. In "string longer than the body" the 12 body bytes are count
  // 2, length 1000 and length 0. Magic and version take 8 bytes, hence substr(8).
  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"wrong magic", "XXXX" + valid.substr(4)},
      {"unknown version", "K7MH" + u32(2) + valid.substr(8)},
      {"body larger than the limit", header + u32(0xffffffffu) + std::string(64, 'a')},
      {"string longer than the body", header + u32(12) + u32(2) + u32(1000) + u32(0)},
      {"fewer than two strings", header + u32(8) + u32(1) + u32(0)},
      {"bytes after the message", valid + "x"},
      {"cut short", valid.substr(0, valid.size() - 3)},
      {"nothing at all", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    const int fd = connect_raw(socket_path());
    ASSERT_GE(fd, 0);
    ::send(fd, b.bytes.data(), b.bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string answer;
    bool closed = false;
    ASSERT_TRUE(pump_until([&] {
      char c;
      // 0 means the server closed the connection. A negative result, such as nothing to read yet,
      // only leads to another try in the next round.
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n > 0) answer += c;
      closed = n == 0;
      return closed;
    }));
    EXPECT_EQ(answer, "");  // no acknowledgement
    ::close(fd);
  }

  Child& later = launch({"after the noise"});
  ASSERT_TRUE(pump_until([&] { return later.exited && !received.messages.empty(); })) << later.output;
  EXPECT_TRUE(later.said("delivered"));
  // Exactly one message shows that none of the malformed ones reached the callback.
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].args.back(), "after the noise");

  // The silent ones were cut off by the read timeout, not left open.
  for (int fd : silent) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    EXPECT_TRUE(pump_until([&] {
      char c;
      return ::recv(fd, &c, 1, 0) == 0;
    }, 5s));
    ::close(fd);
  }
}

TEST_F(SingleInstanceTest, SilentConnectionsMakeRoomForARealLaunch) {
  InstanceGuard guard = InstanceGuard::acquire(kId);
  ASSERT_EQ(guard.role(), Role::Primary);
  Received received;
  // Long enough that waiting for the silent ones to time out would fail
  // the launch below.
  HandoverServer server(std::move(guard), received.callback(), 60s);
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(connect_raw(socket_path()));
    ASSERT_GE(silent.back(), 0);
  }
  (void)pump_until([] { return false; }, 300ms);  // the running copy takes what it can

  Child& later = launch({"through the crowd"}, {{"K7M_TEST_WAIT_MS", "3000"}});
  ASSERT_TRUE(pump_until([&] { return later.exited; }, 10s)) << later.output;
  EXPECT_TRUE(later.said("delivered")) << later.output;
  ASSERT_TRUE(pump_until([&] { return !received.messages.empty(); }));
  EXPECT_EQ(received.messages[0].args.back(), "through the crowd");
  for (int fd : silent) ::close(fd);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  InstanceGuard guard = InstanceGuard::acquire(kId);
  ASSERT_EQ(guard.role(), Role::Primary);
  Received received;
  HandoverServer server(std::move(guard), received.callback());
  // Open the way in so that only the peer check stands between them.
  ::chmod(runtime_dir_.c_str(), 0711);
  ::chmod(guard_dir().c_str(), 0711);
  ::chmod(socket_path().c_str(), 0777);

  // A well-formed message, so a refusal cannot be put down to its contents.
  const std::string message = *encode_handover({{"/usr/bin/k7m-voice"}, "/", ""});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The exit codes keep the outcomes apart: 3 for no change of user, 2 for no connection, 1 for
    // an acknowledgement, 0 for a refusal.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) == 1 ? 1 : 0);  // 1: acknowledged
  }
  int status = 0;
  bool done = false;
  // This child is not in children_, so it is reaped here. Pumping is still needed, because the
  // server that must turn it away runs in this process.
  pump_until([&] { return done = ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Leaves time for a message that was wrongly accepted to reach the callback before the check.
  pump_until([] { return false; }, 100ms);
  EXPECT_TRUE(received.messages.empty());
}

// --- Where the guard lives ---

// Without XDG_RUNTIME_DIR the guard goes to /tmp/<identifier>-<uid>, which
// anyone could have made first.
class FallbackDirectoryTest : public ::testing::Test {
 protected:
  FallbackDirectoryTest()
      : id_("test-" + std::to_string(::getpid()) + ".k7m.voice"),
        dir_("/tmp/" + id_ + "-" + std::to_string(::geteuid())),
        elsewhere_(make_temp_dir("k7m-elsewhere")) {}
  ~FallbackDirectoryTest() override {
    std::error_code ec;
    fs::remove(dir_, ec);  // a symlink or file itself, not what it points at
    fs::remove_all(dir_, ec);
    fs::remove_all(elsewhere_, ec);
  }
  // Declared first, so the variable is unset before the other members are set up and restored
  // after they are gone. The process id in id_ keeps simultaneous runs apart in the shared /tmp.
  ScopedEnv no_runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
  std::string id_;
  std::string dir_;
  std::string elsewhere_;  // a proper 0700 directory of this user
};

TEST_F(FallbackDirectoryTest, CreatesAPrivateDirectoryAndGuardsInIt) {
  InstanceGuard first = InstanceGuard::acquire(id_);
  EXPECT_EQ(first.role(), Role::Primary);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No HandoverServer exists here: a primary guard has its socket in place as soon as acquire
  // returns.
  EXPECT_TRUE(fs::is_socket(dir_ + "/socket"));
  EXPECT_EQ(InstanceGuard::acquire(id_, 100ms).role(), Role::Secondary);
}

TEST_F(FallbackDirectoryTest, AnUntrustedTmpDirectoryMovesTheGuardToTheUsersStateDirectory) {
  // mkdir's mode is cut by the umask; chmod sets it exactly.
  auto make_dir = [&](mode_t mode) { return ::mkdir(dir_.c_str(), 0700) == 0 && ::chmod(dir_.c_str(), mode) == 0; };
  const struct {
    const char* name;
    std::function<bool()> make;
    bool needs_root;
  } cases[] = {
      {"too open", [&] { return make_dir(0755); }, false},
      {"group writable", [&] { return make_dir(0770); }, false},
      {"world writable", [&] { return make_dir(01777); }, false},
      {"symlink to a good directory", [&] { return ::symlink(elsewhere_.c_str(), dir_.c_str()) == 0; }, false},
      {"plain file", [&] { return ::close(::open(dir_.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }, false},
      {"someone else's", [&] { return make_dir(0700) && ::chown(dir_.c_str(), 65534, 65534) == 0; }, true},
  };
  const std::string state = make_temp_dir("k7m-state");
  ScopedEnv state_env("XDG_STATE_HOME", state);
  const std::string guard_dir = state + "/" + id_ + "/instance";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips only this row, so the rest of the table still runs without root.
    if (c.needs_root && ::geteuid() != 0) continue;
    ASSERT_TRUE(c.make());
    {
      // Still one copy: the second launch finds the first in the same place.
      InstanceGuard first = InstanceGuard::acquire(id_);
      EXPECT_EQ(first.role(), Role::Primary);
      EXPECT_TRUE(fs::is_socket(guard_dir + "/socket"));
      EXPECT_EQ(InstanceGuard::acquire(id_, 100ms).role(), Role::Secondary);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(guard_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing was put where the other user could reach it.
    EXPECT_TRUE(fs::is_empty(elsewhere_));
    if (fs::is_directory(fs::symlink_status(dir_))) {
      EXPECT_TRUE(fs::is_empty(dir_));
    }
    std::error_code ec;
    // Frees the path for the next row, whose make() needs it absent. remove takes only an empty
    // directory, a file or the link itself.
    fs::remove(dir_, ec);
  }

  // With the state directory unusable too, the copy runs unguarded rather
  // than trust either.
  ASSERT_TRUE(make_dir(0755));
  fs::remove_all(state + "/" + id_);
  ASSERT_EQ(::mkdir((state + "/" + id_).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(guard_dir.c_str(), 0700), 0);
  // chmod is needed because the umask would normally strip the write bits from a mode given to
  // mkdir.
  ASSERT_EQ(::chmod(guard_dir.c_str(), 0777), 0);
  EXPECT_EQ(InstanceGuard::acquire(id_).role(), Role::Unguarded);
  fs::remove_all(state);
}

TEST(InstanceGuardIdentifier, IdentifierThatIsNotAPlainNameGivesNoGuard) {
  const std::string runtime = make_temp_dir("k7m-runtime");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  for (const std::string& id : std::vector<std::string>{"", "../escape", "a/b", ".hidden", std::string(65, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(InstanceGuard::acquire(id).role(), Role::Unguarded);
  }
  // A refused identifier must leave nothing behind, not even an empty directory.
  EXPECT_TRUE(fs::is_empty(runtime));
  fs::remove_all(runtime);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // pump_until needs an application object for its event loop. gtest goes first and takes its own
  // flags out of argv; Qt keeps a reference to argc, which therefore has to live as long as app.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
