// The single-instance guard and the hand-over with real processes, a real
// named mutex and a real named pipe (under Wine). Each test uses an
// identifier of its own, so runs do not meet.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "shell/win32/win32_single_instance.h"
#include "shell/win32/win32_text.h"

namespace {

using namespace std::chrono_literals;
using k7m::shell::win32::instance_names;
using k7m::shell::win32::narrow;
using k7m::shell::win32::widen;
using k7m::test::Child;
using Clock = std::chrono::steady_clock;

std::string unhex(const std::string& field) {
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
    out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= line.size()) {
    const auto space = line.find(' ', at);
    out.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return out;
}

template <typename Arrivals>
std::vector<std::string> last_args(const Arrivals& arrived) {
  std::vector<std::string> out;
  for (const auto& entry : arrived) out.push_back(entry.first.args.back());
  return out;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    identifier_ = std::string("test.k7m.") + info->name() + "." +
                  std::to_string(::GetCurrentProcessId()) + ".voice";
    launcher_ = k7m::test::test_directory() + L"single_instance_launcher.exe";
  }

  std::unique_ptr<Child> launch(const char* mode, int wait_ms,
                                const std::vector<std::wstring>& extra = {},
                                const std::wstring& cwd = {}) {
    std::vector<std::wstring> args = {widen(mode), widen(identifier_), std::to_wstring(wait_ms)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(launcher_, args, cwd);
    EXPECT_TRUE(child->started());
    return child;
  }

  std::string identifier_;
  std::wstring launcher_;
};

TEST_F(SingleInstanceTest, LaterLaunchHandsItsArgumentsAndDirectoryOverAndExitsZero) {
  auto primary = launch("run", 10000);
  ASSERT_EQ(primary->read_line(20s), "role primary");

  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring cwd =
      std::wstring(temp) + L"k7m папка " + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(cwd.c_str(), nullptr);

  const std::vector<std::wstring> extra = {L"--minimized", L"Кириллица с пробелом",
                                           L"https://k7m.example/voice/#room", L""};
  auto later = launch("run", 10000, extra, cwd);
  EXPECT_EQ(later->read_line(20s), "role secondary delivered=1");
  EXPECT_EQ(later->wait(20s), 0);

  const auto line = fields(primary->read_line(20s));
  ASSERT_EQ(line.size(), 2u + 4u + extra.size()) << ::testing::PrintToString(line);
  EXPECT_EQ(line[0], "handover");
  EXPECT_EQ(unhex(line[1]), narrow(cwd));
  EXPECT_EQ(unhex(line[2]), narrow(launcher_));
  EXPECT_EQ(unhex(line[3]), "run");
  for (std::size_t i = 0; i < extra.size(); ++i) EXPECT_EQ(unhex(line[6 + i]), narrow(extra[i]));

  // A second later launch is served as well.
  auto third = launch("run", 10000);
  EXPECT_EQ(third->read_line(20s), "role secondary delivered=1");
  EXPECT_EQ(third->wait(20s), 0);
  EXPECT_EQ(fields(primary->read_line(20s)).front(), "handover");

  primary->close_stdin();
  EXPECT_EQ(primary->wait(20s), 0);
  ::RemoveDirectoryW(cwd.c_str());
}

TEST_F(SingleInstanceTest, ALaterLaunchIsAnsweredOnlyOnceItsLaunchWasHandled) {
  using k7m::shell::HandoverMessage;
  using k7m::shell::win32::InstanceGuard;
  std::mutex mutex;
  std::condition_variable arrival;
  std::vector<std::pair<HandoverMessage, InstanceGuard::Done>> arrived;
  auto arrived_count = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return arrival.wait_for(lock, 20s, [&] { return arrived.size() >= n; });
  };
  auto done = [&](std::size_t i) {
    std::lock_guard lock(mutex);
    return arrived.at(i).second;
  };
  auto guard = InstanceGuard::acquire(identifier_);
  ASSERT_EQ(guard->role(), InstanceGuard::Role::Primary);
  ASSERT_TRUE(guard->serve([&](HandoverMessage launch, InstanceGuard::Done finished) {
    std::lock_guard lock(mutex);
    arrived.emplace_back(std::move(launch), std::move(finished));
    arrival.notify_all();
  }));

  auto first = launch("run", 20000, {L"first"});
  ASSERT_TRUE(arrived_count(1));
  // A whole second launch goes through while the first one's is still being
  // handled, and the first copy is still waiting when it has.
  auto second = launch("run", 20000, {L"second"});
  ASSERT_TRUE(arrived_count(2));
  done(1)(true);
  EXPECT_EQ(second->read_line(20s), "role secondary delivered=1");
  EXPECT_EQ(second->wait(20s), 0);
  EXPECT_EQ(first->wait(0ms), -1);
  done(0)(true);
  EXPECT_EQ(first->read_line(20s), "role secondary delivered=1");
  EXPECT_EQ(first->wait(20s), 0);

  // A launch that could not be handled is let go without an answer.
  auto third = launch("run", 20000, {L"third"});
  ASSERT_TRUE(arrived_count(3));
  done(2)(false);
  EXPECT_EQ(third->read_line(20s), "role secondary delivered=0");
  EXPECT_EQ(third->wait(20s), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(last_args(arrived), (std::vector<std::string>{"first", "second", "third"}));
  }
}

TEST_F(SingleInstanceTest, NextLaunchAfterTheRunningCopyEndedRunsOnItsOwn) {
  {
    auto primary = launch("run", 10000);
    ASSERT_EQ(primary->read_line(20s), "role primary");
    primary->close_stdin();
    ASSERT_EQ(primary->wait(20s), 0);
  }
  auto next = launch("run", 10000);
  EXPECT_EQ(next->read_line(20s), "role primary");
}

TEST_F(SingleInstanceTest, UnansweredHandOverStopsWaitingAndStillExitsZero) {
  auto primary = launch("stall", 10000);
  ASSERT_EQ(primary->read_line(20s), "role primary");
  const auto start = Clock::now();
  auto later = launch("run", 2000);
  EXPECT_EQ(later->read_line(20s), "role secondary delivered=0");
  EXPECT_EQ(later->wait(20s), 0);
  // Bounded by its own wait, not by the running copy's 5 s.
  std::printf(
      "stalled hand-over gave up after %lld ms (bound 2000 ms + start-up)\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

// Clients of the hand-over pipe that connect and say nothing, as another
// program of the user's might.
class SilentClients {
 public:
  SilentClients(const std::wstring& pipe, int count) {
    for (int i = 0; i < count; ++i) {
      HANDLE h = INVALID_HANDLE_VALUE;
      for (int tries = 0; tries < 100 && h == INVALID_HANDLE_VALUE; ++tries) {
        h = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          0, nullptr);
        if (h == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(pipe.c_str(), 200);
      }
      if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    }
  }
  ~SilentClients() {
    for (HANDLE h : handles_) ::CloseHandle(h);
  }
  std::size_t held() const { return handles_.size(); }

 private:
  std::vector<HANDLE> handles_;
};

TEST_F(SingleInstanceTest, SilentClientsOnThePipeDoNotKeepALaterLaunchOut) {
  auto primary = launch("run", 10000);
  ASSERT_EQ(primary->read_line(20s), "role primary");
  const auto names = instance_names(identifier_);
  ASSERT_TRUE(names.is_ok());
  SilentClients silent(names.value().pipe, 4);
  ASSERT_EQ(silent.held(), 4u);
  // Its wait ends before the running copy drops a silent client (5 s).
  auto later = launch("run", 2000);
  EXPECT_EQ(later->read_line(20s), "role secondary delivered=1");
  EXPECT_EQ(later->wait(20s), 0);
  EXPECT_EQ(fields(primary->read_line(20s)).front(), "handover");
  primary->close_stdin();
  EXPECT_EQ(primary->wait(20s), 0);
}

TEST_F(SingleInstanceTest, ALaunchThatCannotReachTheRunningCopyEndsInsteadOfRunningTwice) {
  auto primary = launch("run", 10000);
  ASSERT_EQ(primary->read_line(20s), "role primary");
  const auto names = instance_names(identifier_);
  ASSERT_TRUE(names.is_ok());
  // Every instance of the pipe taken.
  SilentClients silent(names.value().pipe, 8);
  ASSERT_EQ(silent.held(), 8u);
  auto later = launch("run", 1000);
  const std::string said = later->read_line(20s);
  EXPECT_EQ(said.rfind("single-instance hand-over endpoint unreachable: ", 0), 0u) << said;
  EXPECT_NE(said.find("; the running copy keeps running alone"), std::string::npos) << said;
  EXPECT_EQ(later->read_line(20s), "role secondary delivered=0");
  EXPECT_EQ(later->wait(20s), 0);
  primary->close_stdin();
  EXPECT_EQ(primary->wait(20s), 0);
}

TEST_F(SingleInstanceTest, GarbageOnThePipeDoesNotStopTheRunningCopy) {
  auto primary = launch("run", 10000);
  ASSERT_EQ(primary->read_line(20s), "role primary");
  const auto names = instance_names(identifier_);
  ASSERT_TRUE(names.is_ok());

  const std::string junk[] = {"GET / HTTP/1.1\r\n\r\n",
                              std::string("K7MH\x01\0\0\0\xff\xff\xff\x7f", 12),
                              std::string("K7MH\x01\0\0\0\x04\0\0\0\0\0\0\0", 16), ""};
  for (const auto& bytes : junk) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
      pipe = ::CreateFileW(names.value().pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(names.value().pipe.c_str(), 200);
    }
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!bytes.empty()) {
      ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    ::CloseHandle(pipe);
  }
  auto later = launch("run", 10000, {L"after-junk"});
  EXPECT_EQ(later->read_line(20s), "role secondary delivered=1");
  const auto line = fields(primary->read_line(20s));
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.front(), "handover");
  EXPECT_EQ(unhex(line.back()), "after-junk");
}

}  // namespace
