// The Windows hotkeys under Wine. Registration failures use a second
// process that holds the combination; presses and releases use SendInput,
// which goes through the same input path as the keyboard. Keys typed on the
// X server reach Wine only while a Wine window has the focus, so the
// keyboard itself is tested by hotkeys_test_x11.py, which drives this
// program's --listen mode with xdotool.
//
// Modes besides the tests:
//   --hold m|space EVENT   takes Ctrl+Shift+M or Ctrl+Shift+Space, sets the
//                          named event, and keeps the combination until it
//                          is ended.
//   --listen               shows a window, registers both hotkeys and prints
//                          "pressed|released <hotkey> <ms>" for the handlers
//                          and "keyup <vk> <ms>" for keys let go in its
//                          window, until Q is let go there.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake/fake_shell.h"
#include "shell/win32/win32_hotkeys.h"

namespace k7m {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (Clock::now() > end) return false;
    Sleep(2);
  }
}

std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide = buffer != nullptr ? buffer : L"";
  if (buffer != nullptr) LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                           wide.back() == L'.')) {
    wide.pop_back();
  }
  const int len = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), bytes, nullptr, nullptr);
  return out;
}

// Keys pressed through SendInput and let go again at the end, whatever
// the test's outcome, so that no key stays down for the next test.
class Keyboard {
 public:
  ~Keyboard() {
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) send(*it, true);
  }
  void down(WORD vk) {
    send(vk, false);
    down_.push_back(vk);
  }
  // The auto-repeat of a held key: another key-down without a key-up.
  void repeat(WORD vk) { send(vk, false); }
  void up(WORD vk) {
    send(vk, true);
    std::erase(down_, vk);
  }

 private:
  static void send(WORD vk, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
  }
  std::vector<WORD> down_;
};

struct Notification {
  std::string hotkey;
  shell::HotkeyState state;
  DWORD thread;
  long long at_ms;
};

class HotkeysTest : public ::testing::Test {
 protected:
  shell::HotkeyHandler recorder() {
    return [this](shell::App& app, const std::string& hotkey, shell::HotkeyState state) {
      EXPECT_EQ(&app, &app_);
      got_.push_back({hotkey, state, GetCurrentThreadId(), now_ms()});
    };
  }

  std::vector<std::string> got() const {
    std::vector<std::string> out;
    for (const auto& n : got_) {
      out.push_back((n.state == shell::HotkeyState::Pressed ? "pressed " : "released ") + n.hotkey);
    }
    return out;
  }

  fake::FakeApp app_;
  std::unique_ptr<shell::Hotkeys> hotkeys_ = shell::win32::make_hotkeys(app_);
  std::vector<Notification> got_;
};

// Another process holding one combination for as long as it lives.
class Holder {
 public:
  explicit Holder(const char* key) {
    const std::wstring event_name = L"k7m-hotkeys-test-" + std::to_wstring(GetCurrentProcessId());
    ready_ = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --hold " +
                           std::wstring(key, key + std::strlen(key)) + L" " + event_name;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process_)) {
      HANDLE both[2] = {ready_, process_.hProcess};
      holding_ = WaitForMultipleObjects(2, both, FALSE, 20000) == WAIT_OBJECT_0;
    }
  }
  ~Holder() {
    if (process_.hProcess != nullptr) {
      TerminateProcess(process_.hProcess, 0);
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    if (ready_ != nullptr) CloseHandle(ready_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool holding() const { return holding_; }

 private:
  HANDLE ready_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool holding_ = false;
};

TEST_F(HotkeysTest, ACombinationAnotherProgramHoldsFailsWithTheSystemsReason) {
  Holder holder("m");
  ASSERT_TRUE(holder.holding());

  auto status = hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", recorder());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("cannot register Ctrl+Shift+M: ", 0), 0u) << status.error();
  EXPECT_NE(status.error().find(system_text(ERROR_HOTKEY_ALREADY_REGISTERED)), std::string::npos)
      << status.error();
  // The other combination is free and still works.
  EXPECT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", recorder()));
}

TEST_F(HotkeysTest, BadOrRepeatedRegistrationsFailCleanly) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", recorder()));
  struct Case {
    const char* accelerator;
    const char* error_start;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+M", "cannot register Ctrl+Shift+M: "},
      {"Ctrl+Shift+m", "cannot register Ctrl+Shift+M: "},
      {"", "invalid shortcut \"\""},
      {"Ctrl+Shift+", "invalid shortcut \"Ctrl+Shift+\""},
      {"Hyper+M", "invalid shortcut \"Hyper+M\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accelerator);
    auto status = hotkeys_->register_hotkey(c.accelerator, recorder());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind(c.error_start, 0), 0u) << status.error();
    EXPECT_EQ(status.error().find('\n'), std::string::npos);
  }
}

TEST_F(HotkeysTest, OnePressPerHoldAndTheReleaseFollowsTheKeyNotTheModifiers) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", recorder()));
  Keyboard keys;
  keys.down(VK_CONTROL);
  keys.down(VK_SHIFT);
  keys.down('M');
  ASSERT_TRUE(pump_until([&] { return !got_.empty(); }));
  for (int i = 0; i < 5; ++i) keys.repeat('M');
  keys.up(VK_SHIFT);
  keys.up(VK_CONTROL);
  // Still held: the modifiers play no part in the release.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(got(), std::vector<std::string>{"pressed CmdOrCtrl+Shift+M"});

  const long long let_go = now_ms();
  keys.up('M');
  ASSERT_TRUE(pump_until([&] { return got_.size() == 2; }));
  EXPECT_EQ(got(),
            (std::vector<std::string>{"pressed CmdOrCtrl+Shift+M", "released CmdOrCtrl+Shift+M"}));
  // Both on the thread that runs the message loop.
  EXPECT_EQ(got_[0].thread, GetCurrentThreadId());
  EXPECT_EQ(got_[1].thread, GetCurrentThreadId());
  std::printf("release noticed %lld ms after the key went up\n", got_[1].at_ms - let_go);
}

TEST_F(HotkeysTest, ShortTapsStillPairUpInOrder) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+M", recorder()));
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", recorder()));
  Keyboard keys;
  keys.down(VK_CONTROL);
  keys.down(VK_SHIFT);
  // Each key goes up right after it went down, before the press could be
  // handled.
  std::size_t expected = 0;
  for (WORD vk : {WORD{VK_SPACE}, WORD{'M'}, WORD{VK_SPACE}}) {
    keys.down(vk);
    keys.up(vk);
    expected += 2;
    EXPECT_TRUE(pump_until([&] { return got_.size() >= expected; }));
  }
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(got(), (std::vector<std::string>{
                       "pressed CmdOrCtrl+Shift+Space", "released CmdOrCtrl+Shift+Space",
                       "pressed CmdOrCtrl+Shift+M", "released CmdOrCtrl+Shift+M",
                       "pressed CmdOrCtrl+Shift+Space", "released CmdOrCtrl+Shift+Space"}));
}

TEST_F(HotkeysTest, APressRightAfterAReleaseHoldsUntilTheKeyGoesUp) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", recorder()));
  Keyboard keys;
  keys.down(VK_CONTROL);
  keys.down(VK_SHIFT);
  keys.down(VK_SPACE);
  ASSERT_TRUE(pump_until([&] { return got_.size() == 1; }));
  keys.up(VK_SPACE);
  ASSERT_TRUE(pump_until([&] { return got_.size() == 2; }));
  // Down again at once, and held.
  keys.down(VK_SPACE);
  ASSERT_TRUE(pump_until([&] { return got_.size() == 3; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(got_.size(), 3u) << "released while the key is still down";
  keys.up(VK_SPACE);
  ASSERT_TRUE(pump_until([&] { return got_.size() == 4; }));
  EXPECT_EQ(got_[3].state, shell::HotkeyState::Released);
}

TEST_F(HotkeysTest, GoesAwayCleanlyDuringAHold) {
  ASSERT_TRUE(hotkeys_->register_hotkey("CmdOrCtrl+Shift+Space", recorder()));
  Keyboard keys;
  keys.down(VK_CONTROL);
  keys.down(VK_SHIFT);
  keys.down(VK_SPACE);
  ASSERT_TRUE(pump_until([&] { return !got_.empty(); }));
  hotkeys_.reset();  // stops the watching thread and lets the combination go
  keys.up(VK_SPACE);
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(got(), std::vector<std::string>{"pressed CmdOrCtrl+Shift+Space"});
  // The combination is free again.
  EXPECT_TRUE(RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT, VK_SPACE));
  UnregisterHotKey(nullptr, 1);
}

int hold(const char* key, const char* event_name) {
  const UINT vk = std::strcmp(key, "space") == 0 ? VK_SPACE : 'M';
  if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT, vk)) return 3;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
  if (ready == nullptr || !SetEvent(ready)) return 4;
  Sleep(INFINITE);  // ended by the test
  return 0;
}

LRESULT CALLBACK listener_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_KEYUP) {
    std::printf("keyup %u %lld\n", static_cast<unsigned>(wparam), now_ms());
    std::fflush(stdout);
    if (wparam == 'Q') PostQuitMessage(0);
    return 0;
  }
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

int listen() {
  fake::FakeApp app;
  auto hotkeys = shell::win32::make_hotkeys(app);
  auto print = [](shell::App&, const std::string& hotkey, shell::HotkeyState state) {
    std::printf("%s %s %lld\n", state == shell::HotkeyState::Pressed ? "pressed" : "released",
                hotkey.c_str(), now_ms());
    std::fflush(stdout);
  };
  for (const char* accelerator : {"CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space"}) {
    if (auto status = hotkeys->register_hotkey(accelerator, print); !status) {
      std::printf("error %s\n", status.error().c_str());
      return 1;
    }
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = listener_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"K7MHotkeysListener";
  RegisterClassW(&wc);
  HWND window =
      CreateWindowW(wc.lpszClassName, L"k7m hotkeys listener", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50,
                    50, 320, 200, nullptr, nullptr, wc.hInstance, nullptr);
  if (window == nullptr) return 1;
  SetTimer(nullptr, 0, 120000, nullptr);  // never outlives a driver that lost track
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.hwnd == nullptr) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyWindow(window);
  return 0;
}

}  // namespace
}  // namespace k7m

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return k7m::hold(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--listen") == 0) return k7m::listen();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
