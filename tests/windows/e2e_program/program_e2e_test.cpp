// The whole Windows program, k7m-voice.exe, under Wine with the stand-in
// engine (tests/windows/webview2_standin) installed as the WebView2 Runtime.
// run_e2e.sh prepares the Wine prefix (the runtime where a real install puts
// it, the exe and url_recorder.exe, the prefix's http/https handler, in
// %K7M_E2E_DIR%) and runs this suite once with Microsoft's WebView2Loader.dll
// beside the exe and once without it (%K7M_E2E_ROUTE% "loader" or
// "fallback"). Each test starts the program, drives it through the
// stand-in's command file, Wine's notification area and SendInput, and
// reads back the stand-in's log, the window, the recorded URLs and the
// state file.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "child_process.h"
#include "notification_area_standin.h"
#include "shell/win32/win32_text.h"

namespace {

using namespace std::chrono_literals;
using k7m::shell::win32::narrow;
using k7m::shell::win32::widen;
using Clock = std::chrono::steady_clock;

const std::string kMeetingPage(k7m::build::kMeetingPageUrl);
constexpr char kIdleTitle[] = "K7M Голос";
constexpr wchar_t kWindowClass[] = L"K7MVoiceWindow";
// Wine's own notification area under Xvfb (as tray_test.cpp finds it).
constexpr wchar_t kWineTrayClass[] = L"__winex11_standalone_tray";
constexpr wchar_t kWineTrayIconClass[] = L"__winex11_tray_icon";

// The page commands, as the page bridge defines them.
constexpr char kToggleMute[] = "window.__k7m && __k7m.toggleMute()";
constexpr char kPttDown[] = "window.__k7m && __k7m.pttDown()";
constexpr char kPttUp[] = "window.__k7m && __k7m.pttUp()";

std::wstring environment(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  return length > 0 && length < 1024 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring e2e_dir() { return environment(L"K7M_E2E_DIR"); }

std::string read_file(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[8192];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  ::CloseHandle(file);
  return text;
}

void append_file(const std::wstring& path, const std::string& text) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ---- the stand-in's log ------------------------------------------------------

struct Entry {
  unsigned long thread = 0;
  std::string what;
  std::vector<std::string> fields;
  std::string field(std::size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
  bool has(const std::string& value) const {
    return std::find(fields.begin(), fields.end(), value) != fields.end();
  }
};

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<Entry> parse_log(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      parts.push_back(unescape(line.substr(start, tab == std::string::npos ? tab : tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (parts.size() < 2) continue;
    Entry entry;
    entry.thread = std::strtoul(parts[0].c_str(), nullptr, 10);
    entry.what = parts[1];
    entry.fields.assign(parts.begin() + 2, parts.end());
    entries.push_back(std::move(entry));
  }
  return entries;
}

// "WebView#2.Navigate" -> "Navigate": the serial numbers are the stand-in's.
std::string method_of(const Entry& entry) {
  const auto dot = entry.what.find('.');
  return entry.what.find('#') != std::string::npos && dot != std::string::npos
             ? entry.what.substr(dot + 1)
             : std::string();
}

std::vector<std::string> calls(const std::vector<Entry>& log, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (method_of(e) == method) out.push_back(e.field(0));
  }
  return out;
}

std::size_t index_of(const std::vector<Entry>& log, const std::function<bool(const Entry&)>& pred) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (pred(log[i])) return i;
  }
  return log.size();
}

// ---- input and windows -----------------------------------------------------

void press_keys(std::initializer_list<std::pair<WORD, bool>> keys) {
  for (const auto& [vk, up] : keys) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ::SendInput(1, &input, sizeof input);
    ::Sleep(20);
  }
}

void tap(WORD vk) { press_keys({{vk, false}, {vk, true}}); }

void click(POINT at, bool right) {
  ::SetCursorPos(at.x, at.y);
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  ::SendInput(2, input, sizeof(INPUT));
}

POINT centre(HWND window) {
  RECT r{};
  ::GetWindowRect(window, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > end) return false;
    ::Sleep(30);
  }
}

std::vector<HWND> tray_icons() {
  std::vector<HWND> icons;
  HWND tray = ::FindWindowW(kWineTrayClass, nullptr);
  if (tray == nullptr) return icons;
  ::EnumChildWindows(
      tray,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        ::GetClassNameW(child, name, 64);
        if (std::wstring(name) == kWineTrayIconClass && ::IsWindowVisible(child)) {
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(child);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&icons));
  return icons;
}

HWND open_menu() {
  HWND menu = ::FindWindowW(L"#32768", nullptr);
  return menu != nullptr && ::IsWindowVisible(menu) ? menu : nullptr;
}

std::string window_text(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return narrow(text);
}

// The text of the tooltip that Wine's notification area keeps for `icon`.
// The tooltip control lives in the process that draws the tray, so its
// TOOLINFO and text buffer are placed in that process's memory.
std::string tray_tooltip(HWND icon) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(icon, &owner);
  HANDLE process =
      ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, owner);
  if (process == nullptr) return "<cannot open the tray's process>";
  constexpr std::size_t kChars = 256;
  auto* remote = static_cast<unsigned char*>(
      ::VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  std::string found = "<no tooltip for the icon>";
  struct Search {
    DWORD owner;
    std::vector<HWND> tips;
  } search{owner, {}};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid == s->owner && std::wstring(name) == L"tooltips_class32") s->tips.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  for (HWND tip : search.tips) {
    const auto count = ::SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      TTTOOLINFOW info{};
      info.cbSize = sizeof info;
      info.lpszText = reinterpret_cast<LPWSTR>(remote + 1024);
      ::WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
      if (!::SendMessageW(tip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i),
                          reinterpret_cast<LPARAM>(remote))) {
        continue;
      }
      ::ReadProcessMemory(process, remote, &info, sizeof info, nullptr);
      if (info.hwnd != icon) continue;
      const wchar_t none = L'\0';
      ::WriteProcessMemory(process, remote + 1024, &none, sizeof none, nullptr);
      info.lpszText = reinterpret_cast<LPWSTR>(remote + 1024);
      ::WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
      ::SendMessageW(tip, TTM_GETTEXTW, kChars, reinterpret_cast<LPARAM>(remote));
      wchar_t text[kChars] = {};
      ::ReadProcessMemory(process, remote + 1024, text, sizeof text - sizeof(wchar_t), nullptr);
      found = narrow(text);
    }
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  ::CloseHandle(process);
  return found;
}

// ---- one run of the program ------------------------------------------------

struct Setting {
  const wchar_t* name;
  std::wstring value;
};

class Program {
 public:
  // Starts k7m-voice.exe from the prepared folder with `args`; the stand-in
  // writes to a folder of the run's own, named after the test.
  explicit Program(std::vector<std::wstring> args = {}, std::vector<Setting> settings = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::wstring name = widen(std::string(info->test_suite_name()) + "." + info->name());
    folder_ = e2e_dir() + L"\\runs\\" + name + L"-" + std::to_wstring(++runs_);
    ::SHCreateDirectoryExW(nullptr, folder_.c_str(), nullptr);
    for (const wchar_t* file : {L"\\standin.log", L"\\commands.txt", L"\\urls.txt"}) {
      ::DeleteFileW((folder_ + file).c_str());
    }
    append_file(folder_ + L"\\commands.txt", "");
    settings.push_back({L"K7M_WV2_STANDIN_LOG", folder_ + L"\\standin.log"});
    settings.push_back({L"K7M_WV2_STANDIN_COMMANDS", folder_ + L"\\commands.txt"});
    settings.push_back({L"K7M_URL_RECORD", folder_ + L"\\urls.txt"});
    for (const auto& s : settings) ::SetEnvironmentVariableW(s.name, s.value.c_str());
    icons_before_ = tray_icons();
    child_ = std::make_unique<k7m::test::Child>(e2e_dir() + L"\\k7m-voice.exe", args);
    for (const auto& s : settings) ::SetEnvironmentVariableW(s.name, nullptr);
  }

  ~Program() {
    if (child_ && child_->wait(0ms) == -1) {
      // Left running by a failed test: ended here, and its log is no
      // longer of interest.
      child_.reset();
    }
    // The next run must not meet this run's window or icon.
    poll([] { return ::FindWindowW(kWindowClass, nullptr) == nullptr; }, 5s);
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return child_->started(); }

  std::vector<Entry> log() const { return parse_log(read_file(folder_ + L"\\standin.log")); }

  // Polls the log until `pred` holds.
  bool wait_for(const std::function<bool(const std::vector<Entry>&)>& pred,
                std::chrono::milliseconds limit = 15s) const {
    return poll([&] { return pred(log()); }, limit);
  }

  bool wait_for_entry(const std::string& what, const std::string& first_field = {},
                      std::chrono::milliseconds limit = 15s) const {
    return wait_for(
        [&](const std::vector<Entry>& entries) {
          return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return (e.what == what || method_of(e) == what) &&
                   (first_field.empty() || e.field(0) == first_field);
          });
        },
        limit);
  }

  // The meeting page requested and the tray icon shown.
  bool wait_until_ready() {
    if (!wait_for_entry("Navigate", {}, 30s)) return false;
    return icon() != nullptr;
  }

  // Hands the stand-in commands in one write, so that it takes them in one
  // turn, each right after the one before finished; gives their ids.
  std::vector<std::string> send(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    std::string lines;
    for (const auto& text : texts) {
      ids.push_back("c" + std::to_string(++commands_));
      lines += ids.back() + " " + text + "\n";
    }
    append_file(folder_ + L"\\commands.txt", lines);
    return ids;
  }

  // Runs one stand-in command and gives the fields of its answer.
  std::vector<std::string> command(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return answer(send({text}).front(), text, limit);
  }

  // The fields of the answer to command `id`.
  std::vector<std::string> answer(const std::string& id, const std::string& text = {},
                                  std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> answer;
    const bool done = wait_for(
        [&](const std::vector<Entry>& entries) {
          for (const auto& e : entries) {
            if (e.what == "done" && e.field(0) == id) {
              answer.assign(e.fields.begin() + 1, e.fields.end());
              return true;
            }
          }
          return false;
        },
        limit);
    if (!done) ADD_FAILURE() << "the stand-in did not finish " << id << " \"" << text << "\"";
    return answer;
  }

  // The page's scripts that the program ran, in order.
  std::vector<std::string> scripts() const { return calls(log(), "ExecuteScript"); }

  std::vector<std::string> opened_urls() const {
    return lines_of(read_file(folder_ + L"\\urls.txt"));
  }

  // The meeting window; one program runs at a time.
  HWND window() const { return ::FindWindowW(kWindowClass, nullptr); }

  // The program's icon in Wine's notification area (the one that came
  // with this run).
  HWND icon() {
    if (icon_ != nullptr && ::IsWindow(icon_)) return icon_;
    poll(
        [&] {
          for (HWND w : tray_icons()) {
            if (std::find(icons_before_.begin(), icons_before_.end(), w) == icons_before_.end()) {
              icon_ = w;
            }
          }
          return icon_ != nullptr;
        },
        20s);
    return icon_;
  }

  // Opens the tray menu with a right click and chooses an entry with the
  // keyboard (`keys` then Enter), as a user without a mouse would.
  bool choose_from_menu(std::initializer_list<WORD> keys) {
    HWND tray_icon = icon();
    if (tray_icon == nullptr) return false;
    click(centre(tray_icon), true);
    if (!poll([] { return open_menu() != nullptr; }, 5s)) return false;
    ::Sleep(100);  // the menu's loop takes the keyboard once it runs
    for (WORD vk : keys) tap(vk);
    tap(VK_RETURN);
    return poll([] { return open_menu() == nullptr; }, 5s);
  }

  // "Выйти из приложения", the last entry: Up from no selection lands on it.
  bool quit_from_menu() { return choose_from_menu({VK_UP}); }

  long wait_exit(std::chrono::milliseconds limit = 20s) {
    const long status = child_->wait(limit);
    // Whatever it wrote is in the pipe by now; a process that inherited the
    // pipe (Wine's desktop) may keep it open.
    if (status != -1 && !read_) {
      output_ = child_->read_all(300ms);
      read_ = true;
    }
    return status;
  }

  // What the program wrote to standard error (after it ended).
  const std::string& output() const { return output_; }

 private:
  static inline int runs_ = 0;
  std::wstring folder_;
  std::vector<HWND> icons_before_;
  HWND icon_ = nullptr;
  int commands_ = 0;
  std::unique_ptr<k7m::test::Child> child_;
  std::string output_;
  bool read_ = false;
};

// Every call the program made into the stand-in came from one thread, the
// one that created the environment, and none was a misuse.
void expect_one_thread_and_no_fault(const std::vector<Entry>& log) {
  ASSERT_FALSE(log.empty());
  const unsigned long ui = log.front().thread;
  for (const auto& e : log) {
    EXPECT_EQ(e.thread, ui) << e.what << " " << e.field(0);
    EXPECT_NE(e.what, "fault") << e.field(0) << " " << e.field(1);
    EXPECT_NE(e.what, "after-close") << e.field(0);
  }
}

// The references the program still held when it ended.
void expect_everything_released(const std::vector<Entry>& log) {
  const auto exit =
      std::find_if(log.begin(), log.end(), [](const Entry& e) { return e.what == "exit"; });
  ASSERT_NE(exit, log.end()) << "the stand-in saw no orderly end of the process";
  EXPECT_EQ(exit->field(0), "outstanding=0");
  EXPECT_EQ(exit->field(1), "handlers=0");
  for (const auto& e : log) {
    EXPECT_NE(e.what, "outstanding") << e.field(0) << " still holds " << e.field(1);
  }
}

std::string read_asset(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The page bridge is registered, and its registration has completed,
// before the one navigation to the meeting page: the first document
// already runs it.
void expect_bridge_then_meeting_page(const std::vector<Entry>& log) {
  const auto bridge = index_of(
      log, [](const Entry& e) { return method_of(e) == "AddScriptToExecuteOnDocumentCreated"; });
  const auto registered = index_of(log, [](const Entry& e) {
    return e.what == "complete" && e.field(0) == "AddScriptToExecuteOnDocumentCreated";
  });
  const auto navigate = index_of(log, [](const Entry& e) { return method_of(e) == "Navigate"; });
  ASSERT_LT(bridge, log.size());
  EXPECT_LT(bridge, registered);
  EXPECT_LT(registered, navigate);
  EXPECT_EQ(calls(log, "Navigate"), std::vector<std::string>{kMeetingPage});
  const std::string script = read_asset(K7M_BRIDGE_SCRIPT);
  ASSERT_FALSE(script.empty()) << K7M_BRIDGE_SCRIPT;
  EXPECT_EQ(log[bridge].field(0), script);
  EXPECT_EQ(calls(log, "AddScriptToExecuteOnDocumentCreated").size(), 1u);
}

std::wstring state_file() {
  return environment(L"APPDATA") + L"\\" + widen(k7m::build::kAppIdentifier) +
         L"\\.window-state.json";
}

// The configuration folder, %APPDATA%\<identifier>, which the program reads
// settings.json from.
std::wstring config_folder() {
  return environment(L"APPDATA") + L"\\" + widen(k7m::build::kAppIdentifier);
}

std::wstring settings_file() { return config_folder() + L"\\settings.json"; }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e_dir().empty()) GTEST_SKIP() << "run through run_e2e.sh, which prepares the Wine prefix";
    ::DeleteFileW(state_file().c_str());
    ::DeleteFileW(settings_file().c_str());
  }
  void TearDown() override { ::DeleteFileW(settings_file().c_str()); }
};

// ---- start, show, quit -------------------------------------------------------

TEST_F(ProgramTest, StartsVisibleLoadsThePageAfterItsBridgeAndQuitsCleanlyFromTheTray) {
  std::optional<Program> program;
  program.emplace();
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(program->wait_until_ready());

  auto log = program->log();
  ASSERT_FALSE(log.empty());
  // The runtime was started by Microsoft's loader, or, without one, by the
  // program itself.
  EXPECT_EQ(log.front().what, "CreateWebViewEnvironmentWithOptionsInternal");
  EXPECT_EQ(log.front().field(0),
            environment(L"K7M_E2E_ROUTE") == L"loader" ? "WebView2Loader.dll" : "k7m-voice.exe");
  expect_bridge_then_meeting_page(log);
  // No channel from the page into the program.
  EXPECT_EQ(calls(log, "put_IsWebMessageEnabled"), std::vector<std::string>{"0"});
  EXPECT_EQ(calls(log, "put_AreHostObjectsAllowed"), std::vector<std::string>{"0"});
  EXPECT_EQ(calls(log, "put_AreDevToolsEnabled"), std::vector<std::string>{"0"});
  ASSERT_TRUE(program->wait_for_entry("document", kMeetingPage));

  HWND window = program->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_EQ(window_text(window), kIdleTitle);
  // The web view fills the client area, also after a resize.
  ASSERT_TRUE(::SetWindowPos(window, nullptr, 100, 80, 520, 700, SWP_NOZORDER | SWP_NOACTIVATE));
  RECT client{};
  ASSERT_TRUE(::GetClientRect(window, &client));
  const std::string bounds =
      "0,0," + std::to_string(client.right) + "," + std::to_string(client.bottom);
  EXPECT_TRUE(program->wait_for(
      [&](const std::vector<Entry>& entries) {
        const auto all = calls(entries, "put_Bounds");
        return !all.empty() && all.back() == bounds;
      },
      5s))
      << "expected the web view's bounds " << bounds;
  RECT frame{};
  ::GetWindowRect(window, &frame);

  ASSERT_TRUE(program->quit_from_menu());
  EXPECT_EQ(program->wait_exit(), 0) << program->output();
  // A clean run has nothing to report, not even a hotkey it could not take.
  EXPECT_EQ(program->output(), "");
  log = program->log();
  expect_one_thread_and_no_fault(log);
  EXPECT_EQ(calls(log, "Close").size(), 1u);
  expect_everything_released(log);

  // The placement went to the state file: inner size, outer position.
  const std::string saved = read_file(state_file());
  ASSERT_FALSE(saved.empty()) << narrow(state_file());
  const auto json = nlohmann::json::parse(saved, nullptr, false);
  ASSERT_TRUE(json.contains("main")) << saved;
  EXPECT_EQ(json["main"].value("width", -1), client.right);
  EXPECT_EQ(json["main"].value("height", -1), client.bottom);
  EXPECT_EQ(json["main"].value("x", -1), frame.left);
  EXPECT_EQ(json["main"].value("y", -1), frame.top);
  program.reset();

  // The next start takes the remembered place and size.
  program.emplace();
  ASSERT_TRUE(program->wait_until_ready());
  window = program->window();
  ASSERT_NE(window, nullptr);
  RECT again{};
  ::GetWindowRect(window, &again);
  EXPECT_EQ(again.left, frame.left);
  EXPECT_EQ(again.top, frame.top);
  EXPECT_EQ(again.right - again.left, frame.right - frame.left);
  EXPECT_EQ(again.bottom - again.top, frame.bottom - frame.top);
  ASSERT_TRUE(program->quit_from_menu());
  EXPECT_EQ(program->wait_exit(), 0);
}

TEST_F(ProgramTest, MinimizedStartLoadsHiddenAndTheTrayOrASecondLaunchShowsIt) {
  Program program({L"--minimized"});
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  HWND window = program.window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  expect_bridge_then_meeting_page(program.log());
  // The web view is told whenever the window leaves the user's view or comes
  // back, so that WebView2 throttles the page out of view; it starts hidden.
  const auto told_visible = [&](std::vector<std::string> expected) {
    return program.wait_for(
        [&](const std::vector<Entry>& entries) { return calls(entries, "put_IsVisible") == expected; },
        5s);
  };
  EXPECT_TRUE(told_visible({"0"}));

  // The hidden page's title still reaches the window.
  const std::string title = "K7M Голос · микрофон выключен · 3";
  EXPECT_EQ(program.command("title " + title), std::vector<std::string>{"listeners=1"});
  EXPECT_EQ(window_text(window), title);
  EXPECT_FALSE(::IsWindowVisible(window));

  // A later copy hands over and ends with 0; the running one shows itself.
  k7m::test::Child second(e2e_dir() + L"\\k7m-voice.exe", {L"--minimized"});
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(poll([&] { return ::IsWindowVisible(window) != FALSE; }, 5s));
  EXPECT_TRUE(told_visible({"0", "1"}));

  // Closing only hides; a left click on the icon shows it again.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(poll([&] { return !::IsWindowVisible(window); }, 5s));
  EXPECT_TRUE(told_visible({"0", "1", "0"}));
  click(centre(program.icon()), false);
  EXPECT_TRUE(poll([&] { return ::IsWindowVisible(window) != FALSE; }, 5s));
  EXPECT_TRUE(told_visible({"0", "1", "0", "1"}));
  // Minimised and restored: the web view, a child window, hears of neither
  // by itself.
  ::ShowWindow(window, SW_MINIMIZE);
  EXPECT_TRUE(told_visible({"0", "1", "0", "1", "0"}));
  ::ShowWindow(window, SW_RESTORE);
  EXPECT_TRUE(told_visible({"0", "1", "0", "1", "0", "1"}));
  // Neither showing nor hiding reloads the page.
  EXPECT_EQ(calls(program.log(), "Navigate").size(), 1u);

  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0);
  const auto log = program.log();
  expect_one_thread_and_no_fault(log);
  expect_everything_released(log);
}

// A start at logon while the notification area refuses icons (a shell that
// is not ready, or none that takes them): the hidden window waits the grace
// for the icon out of the task bar, then comes to it minimised and without
// the focus, so the user has a way to it; once the icon is taken, the window
// goes back into the tray and leaves the task bar.
TEST_F(ProgramTest, AHiddenStartWaitsInTheTaskBarWhileTheNotificationAreaRefusesTheIcon) {
  k7m::test::StandInNotificationArea area;
  ASSERT_TRUE(area.found_first()) << "Shell_NotifyIconW would not reach the stand-in";
  Program program({L"--minimized"});
  ASSERT_TRUE(program.wait_for_entry("Navigate", {}, 30s));
  HWND window = program.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(poll([&] { return ::IsWindowVisible(window) && ::IsIconic(window); }, 30s));
  EXPECT_NE(::GetForegroundWindow(), window);
  ASSERT_FALSE(area.adds().empty());
  EXPECT_FALSE(area.adds().back().accepted);

  area.accept();
  EXPECT_TRUE(poll(
      [&] {
        const auto adds = area.adds();
        return !adds.empty() && adds.back().accepted;
      },
      10s));
  EXPECT_TRUE(poll([&] { return !::IsWindowVisible(window); }, 10s));
  // And out of it again, as from the icon.
  k7m::test::Child second(e2e_dir() + L"\\k7m-voice.exe", {});
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(poll([&] { return ::IsWindowVisible(window) && !::IsIconic(window); }, 5s));
}

TEST_F(ProgramTest, QuitWhileTheEngineIsStillStartingEndsWithZero) {
  // The tray comes first; the meeting window then waits for a slow engine.
  Program program({}, {{L"K7M_WV2_STANDIN_DELAY", L"5000"}});
  ASSERT_NE(program.icon(), nullptr);
  ASSERT_TRUE(program.wait_for_entry("CreateCoreWebView2EnvironmentWithOptions"));
  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_EQ(program.output().find("Failed to setup app"), std::string::npos) << program.output();
  const auto log = program.log();
  EXPECT_TRUE(calls(log, "Navigate").empty());
  expect_one_thread_and_no_fault(log);
}

// ---- log and version -----------------------------------------------------------

// The log a user sends to support, in %LOCALAPPDATA%\<identifier>: the run's
// first line names the program, Windows, the WebView2 Runtime found and the
// flags (never another argument, such as an invite link); the lines the
// run writes to standard error follow it with their time stamps.
TEST_F(ProgramTest, EachRunWritesItsLinesToTheLogInTheLocalApplicationDataFolder) {
  const std::wstring log_file = environment(L"LOCALAPPDATA") + L"\\" +
                                widen(k7m::build::kAppIdentifier) + L"\\k7m-voice.log";
  ::DeleteFileW(log_file.c_str());
  ::SHCreateDirectoryExW(nullptr, config_folder().c_str(), nullptr);
  append_file(settings_file(), R"({"graphics": "fast"})");
  const std::wstring invite = widen(std::string("https://") + std::string(k7m::build::kServiceHost) +
                                    "/voice#AbCdEfGhIjKlMnOpQrStUvWxYz012-_9");
  Program program({L"--minimized", invite});
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0) << program.output();

  const std::string text = read_file(log_file);
  ASSERT_FALSE(text.empty()) << narrow(log_file);
  EXPECT_EQ(text.find("AbCdEfGhIjKlMnOpQrStUvWxYz012-_9"), std::string::npos) << text;
  std::vector<std::string> entries;
  for (std::string line : lines_of(text)) {
    // "2026-01-31T17:04:05.123Z " before each line.
    ASSERT_GT(line.size(), 25u) << line;
    EXPECT_EQ(line.substr(10, 1) + line.substr(23, 2), "TZ ") << line;
    entries.push_back(line.substr(25));
  }
  ASSERT_EQ(entries.size(), 2u) << text;
  EXPECT_EQ(entries[0].rfind("K7M Voice " + std::string(k7m::build::kVersion) + " on Windows ", 0),
            0u)
      << entries[0];
  EXPECT_NE(entries[0].find("; web engine: WebView2 Runtime 120.0.2210.91; flags: --minimized"),
            std::string::npos)
      << entries[0];
  EXPECT_EQ(entries[0].substr(entries[0].size() - 11), "--minimized") << entries[0];
  // The same line as on standard error.
  EXPECT_EQ(entries[1], narrow(settings_file()) +
                            R"(: "graphics": expected "auto", "software" or "gpu", found "fast"; )"
                            R"("auto" is used)");
  EXPECT_NE(program.output().find(entries[1]), std::string::npos) << program.output();
}

// --version answers on standard output and starts nothing: any start,
// also one that only hands over to a running copy, opens the log first.
TEST_F(ProgramTest, VersionIsPrintedAndNothingStarts) {
  const std::wstring log_file = environment(L"LOCALAPPDATA") + L"\\" +
                                widen(k7m::build::kAppIdentifier) + L"\\k7m-voice.log";
  ::DeleteFileW(log_file.c_str());
  k7m::test::Child version(e2e_dir() + L"\\k7m-voice.exe", {L"--version"});
  ASSERT_TRUE(version.started());
  EXPECT_EQ(version.wait(15s), 0);
  EXPECT_EQ(version.read_all(2s), "K7M Voice " + std::string(k7m::build::kVersion) + "\n");
  EXPECT_EQ(::GetFileAttributesW(log_file.c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---- drawing -------------------------------------------------------------------

// settings.json's "graphics" reaches WebView2 as switches of its browser
// process: "software" turns the GPU off, the rest leave the choice to
// WebView2, and the user's WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS still comes
// last. A new engine after a failed browser process draws as the first, and
// an unusable value still has its one line.
TEST_F(ProgramTest, SoftwareDrawingInTheSettingsTurnsOffTheEnginesGpu) {
  struct Case {
    const char* settings;  // nullptr: no settings.json
    const wchar_t* user_arguments;
    std::string arguments;  // what the browser process gets
    bool unusable;          // one line on standard error
    bool restart;           // the browser process fails once
  };
  const Case cases[] = {
      {nullptr, L"", "", false, false},
      {R"({"graphics": "auto"})", L"", "", false, false},
      {R"({"graphics": "gpu"})", L"", "", false, false},
      {R"({"graphics": "software"})", L"", "--disable-gpu", false, true},
      {R"({"graphics": "fast"})", L"", "", true, true},
      {R"({"graphics": "software"})", L"--enable-logging", "--disable-gpu --enable-logging", false,
       false},
  };
  const auto arguments_of = [](const std::vector<Entry>& log) {
    std::vector<std::string> out;
    for (const auto& e : log) {
      if (e.what == "browser-arguments") out.push_back(e.field(0));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings != nullptr ? c.settings : "no file") + " " +
                 narrow(c.user_arguments));
    ::DeleteFileW(settings_file().c_str());
    if (c.settings != nullptr) {
      ::SHCreateDirectoryExW(nullptr, config_folder().c_str(), nullptr);
      append_file(settings_file(), c.settings);
    }
    std::vector<Setting> settings;
    if (*c.user_arguments != L'\0') {
      settings.push_back({L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", c.user_arguments});
    }
    Program program({}, settings);
    ASSERT_TRUE(program.wait_until_ready());
    EXPECT_EQ(arguments_of(program.log()), std::vector<std::string>{c.arguments});

    if (c.restart) {
      EXPECT_EQ(program.command("processfailed 0"), std::vector<std::string>{"listeners=1"});
      EXPECT_TRUE(program.wait_for([&](const std::vector<Entry>& log) {
        return arguments_of(log) == std::vector<std::string>(2, c.arguments);
      })) << "the second engine got other switches";
    }

    ASSERT_TRUE(program.quit_from_menu());
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
    // The engine's restart has a line of its own.
    std::vector<std::string> about_graphics;
    for (const std::string& line : lines_of(program.output())) {
      if (line.find("\"graphics\"") != std::string::npos) about_graphics.push_back(line);
    }
    if (c.unusable) {
      EXPECT_EQ(about_graphics,
                std::vector<std::string>{
                    narrow(settings_file()) +
                    R"(: "graphics": expected "auto", "software" or "gpu", found "fast"; )"
                    R"("auto" is used)"});
    } else {
      EXPECT_EQ(about_graphics, std::vector<std::string>{}) << program.output();
    }
    const auto log = program.log();
    expect_one_thread_and_no_fault(log);
    expect_everything_released(log);
  }
}

// ---- call status -------------------------------------------------------------

TEST_F(ProgramTest, PageTitleBecomesWindowTitleAndTrayTooltip) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  HWND window = program.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(tray_tooltip(program.icon()), kIdleTitle);
  const std::string long_title = "K7M Голос · микрофон включён · " + std::string(150, '9');
  for (const std::string& title :
       {std::string("K7M Голос · микрофон выключен · 2"),
        std::string("K7M Голос · микрофон включён"), std::string("Совсем другая страница"),
        std::string(), long_title, std::string(kIdleTitle)}) {
    SCOPED_TRACE(title);
    EXPECT_EQ(program.command("title " + title), std::vector<std::string>{"listeners=1"});
    EXPECT_EQ(window_text(window), title);
    // A notification-area tooltip holds 127 UTF-16 units.
    const std::wstring wide = widen(title);
    EXPECT_EQ(tray_tooltip(program.icon()),
              narrow(wide.substr(0, std::min<std::size_t>(wide.size(), 127))));
  }
  expect_one_thread_and_no_fault(program.log());
}

// ---- tray menu and hotkeys reach the page ------------------------------------

TEST_F(ProgramTest, TrayMenuAndHotkeysHandThePageItsCommandsInOrder) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  std::vector<std::string> expected;

  // "Выключить микрофон" is the third entry, after a separator.
  ASSERT_TRUE(program.choose_from_menu({VK_DOWN, VK_DOWN}));
  expected.push_back(kToggleMute);
  EXPECT_TRUE(program.wait_for([&](const auto&) { return program.scripts() == expected; }, 5s));

  press_keys({{VK_CONTROL, false},
              {VK_SHIFT, false},
              {'M', false},
              {'M', true},
              {VK_SHIFT, true},
              {VK_CONTROL, true}});
  expected.push_back(kToggleMute);
  EXPECT_TRUE(program.wait_for([&](const auto&) { return program.scripts() == expected; }, 5s));

  // Push-to-talk: down, then up once Space is let go.
  press_keys({{VK_CONTROL, false}, {VK_SHIFT, false}, {VK_SPACE, false}});
  expected.push_back(kPttDown);
  EXPECT_TRUE(program.wait_for([&](const auto&) { return program.scripts() == expected; }, 5s));
  press_keys({{VK_SPACE, true}, {VK_SHIFT, true}, {VK_CONTROL, true}});
  expected.push_back(kPttUp);
  EXPECT_TRUE(program.wait_for([&](const auto&) { return program.scripts() == expected; }, 5s));

  // "Войти по ссылке из буфера обмена" with an invite link on the clipboard.
  const std::string room = "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9";
  const std::wstring invite = L"Заходите: https://k7m.example/voice/#" + widen(room) + L" !";
  ASSERT_TRUE(::OpenClipboard(nullptr));
  ::EmptyClipboard();
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (invite.size() + 1) * sizeof(wchar_t));
  std::memcpy(::GlobalLock(memory), invite.c_str(), (invite.size() + 1) * sizeof(wchar_t));
  ::GlobalUnlock(memory);
  ::SetClipboardData(CF_UNICODETEXT, memory);
  ::CloseClipboard();
  HWND window = program.window();
  ::ShowWindow(window, SW_HIDE);
  ASSERT_TRUE(program.choose_from_menu({VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN}));
  expected.push_back("window.__k7m && __k7m.join('" + room + "')");
  EXPECT_TRUE(program.wait_for([&](const auto&) { return program.scripts() == expected; }, 5s));
  EXPECT_TRUE(::IsWindowVisible(window)) << "joining shows the window";

  // "Перезагрузить страницу": shows the window and reloads, and what the
  // user answered in the engine's own prompt is forgotten first.
  EXPECT_EQ(program.command("answer 4 https://k7m.example allow"), std::vector<std::string>{});
  EXPECT_EQ(program.command("answer 3 https://maps.example deny"), std::vector<std::string>{});
  ::ShowWindow(window, SW_HIDE);
  ASSERT_TRUE(program.choose_from_menu({VK_UP, VK_UP}));
  expected.push_back(
      "if (location.pathname.startsWith('/voice')) location.reload(); else location.href = '" +
      kMeetingPage + "'");
  EXPECT_TRUE(program.wait_for([&](const auto&) { return program.scripts() == expected; }, 5s));
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_TRUE(poll([&] { return program.command("answers").empty(); }, 5s));

  EXPECT_EQ(program.scripts(), expected);
  // Each script's completion came back later, from the message loop.
  const auto log = program.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const Entry& e) {
                            return e.what == "complete" && e.field(0) == "ExecuteScript";
                          }),
            static_cast<long>(expected.size()));
  expect_one_thread_and_no_fault(log);
}

// ---- navigation and permissions ----------------------------------------------

TEST_F(ProgramTest, NavigationsOutsideTheServiceAreCancelledAndGoToTheBrowser) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  enum Outcome { kLoads, kBrowser, kDropped };
  struct Case {
    std::string url;
    Outcome outcome;
  };
  const std::string room = "0123456789abcdefghijABCDEFGHIJ_-";
  const Case cases[] = {
      {"https://k7m.example/voice/#" + room, kLoads},
      {"https://www.k7m.example/help?x=1", kLoads},
      {"https://k7m.example:8443/voice/", kLoads},
      {"blob:https://k7m.example/2f0c1c1e-0b5e-4f7e-9d55-0c1f3e7a9b11", kLoads},
      {"https://evil.example/path?q=1#frag", kBrowser},
      {"http://k7m.example/voice/", kBrowser},
      {"https://app.k7m.example/", kBrowser},
      {"https://notk7m.example/", kBrowser},
      // Other schemes stay out of the meeting window and out of the shell.
      {"blob:https://evil.example/2f0c1c1e-0b5e-4f7e-9d55-0c1f3e7a9b11", kDropped},
      {"about:blank", kDropped},
      {"data:text/html,<b>x</b>", kDropped},
      {"mailto:team@k7m.example", kDropped},
      {"file:///C:/windows/win.ini", kDropped},
  };
  std::vector<std::string> expected_opened;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = program.command("navigate " + c.url + " user");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], c.outcome == kLoads ? "cancelled=0" : "cancelled=1");
    if (c.outcome == kBrowser) expected_opened.push_back(c.url);
  }
  // A redirect away from the service: that step is cancelled and its
  // target goes to the browser.
  EXPECT_EQ(program.command("redirect https://k7m.example/go https://elsewhere.example/landing"),
            (std::vector<std::string>{"cancelled=0", "redirect-cancelled=1"}));
  expected_opened.push_back("https://elsewhere.example/landing");

  EXPECT_TRUE(poll([&] { return program.opened_urls().size() >= expected_opened.size(); }, 15s));
  // Each URL starts a recorder process of its own, and those append in
  // whatever order they get to run: the set is what the program decided.
  auto opened = program.opened_urls();
  std::sort(opened.begin(), opened.end());
  std::sort(expected_opened.begin(), expected_opened.end());
  EXPECT_EQ(opened, expected_opened);
  const auto log = program.log();
  // A cancelled navigation is no failed load: no offline page.
  EXPECT_TRUE(calls(log, "NavigateToString").empty());
  expect_one_thread_and_no_fault(log);
}

// A navigation that the rule cannot judge, or that the engine will not let
// the program cancel, never shows its page.
TEST_F(ProgramTest, ANavigationThatCannotBeReadOrCancelledNeverLoads) {
  {
    SCOPED_TRACE("its address cannot be read");
    Program program;
    ASSERT_TRUE(program.wait_until_ready());
    ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
    EXPECT_EQ(program.command("navigate " + kMeetingPage + "#unread user unreadable"),
              std::vector<std::string>{"cancelled=1"});
    ASSERT_TRUE(program.quit_from_menu());
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_NE(program.output().find("refused a navigation: its address cannot be read"),
              std::string::npos)
        << program.output();
    expect_one_thread_and_no_fault(program.log());
  }
  {
    SCOPED_TRACE("the engine refuses to cancel");
    Program program({}, {{L"K7M_WV2_STANDIN_FAIL", L"put_Cancel"}});
    ASSERT_TRUE(program.wait_until_ready());
    ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
    // The rule sends it to the browser; the meeting window stops it instead.
    EXPECT_EQ(program.command("navigate https://elsewhere.example/page user"),
              (std::vector<std::string>{"cancelled=0", "stopped=1"}));
    ASSERT_TRUE(program.quit_from_menu());
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_NE(program.output().find("cannot cancel a navigation (the navigation rule refused it)"),
              std::string::npos)
        << program.output();
    const auto log = program.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const Entry& e) {
                              return e.what == "document" && e.field(0) != kMeetingPage;
                            }),
              0);
    expect_one_thread_and_no_fault(log);
  }
}

TEST_F(ProgramTest, MicrophoneAndCameraAreGrantedToTheServiceOnly) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  struct Case {
    int kind;
    const char* url;
    int state;  // 0 default, 1 allow, 2 deny
  };
  const Case cases[] = {
      {1, "https://k7m.example/voice/", 1},
      {2, "https://www.k7m.example/voice/#room", 1},
      {1, "https://k7m.example:8443/voice/", 1},
      {1, "https://evil.example/", 0},
      {2, "http://k7m.example/voice/", 0},
      {1, "https://k7m.example.evil.example/", 0},
      {1, "about:blank", 0},
      {3, "https://k7m.example/voice/", 0},   // geolocation
      {4, "https://k7m.example/voice/", 0},   // notifications
      {6, "https://k7m.example/voice/", 0},   // clipboard read
      {0, "https://k7m.example/voice/", 0},   // unknown
      {12, "https://k7m.example/voice/", 0},  // window management
      {99, "https://k7m.example/voice/", 0},  // a kind newer than the program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.url);
    EXPECT_EQ(program.command("permission " + std::to_string(c.kind) + " " + c.url + " user"),
              (std::vector<std::string>{"state=" + std::to_string(c.state), "listeners=1"}));
  }
  expect_one_thread_and_no_fault(program.log());
}

TEST_F(ProgramTest, NewWindowRequestsOpenWebLinksInTheBrowserAndNoWindow) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  // Handled without a window: the page's window.open() gets a window object
  // that loads nothing, and no window opens.
  const std::vector<std::string> handled{"handled=1", "newwindow=0", "listeners=1",
                                         "window-open=testing-window"};
  EXPECT_EQ(program.command("newwindow https://elsewhere.example/doc?a=1#b user"), handled);
  EXPECT_EQ(program.command("newwindow mailto:team@k7m.example user"), handled);
  EXPECT_TRUE(poll([&] { return !program.opened_urls().empty(); }, 15s));
  // Give a wrongly opened mailto link its time to show up too.
  ::Sleep(500);
  EXPECT_EQ(program.opened_urls(), std::vector<std::string>{"https://elsewhere.example/doc?a=1#b"});
  const auto log = program.log();
  EXPECT_EQ(index_of(log, [](const Entry& e) { return e.what == "engine-popup"; }), log.size());
  expect_one_thread_and_no_fault(log);
}

TEST_F(ProgramTest, NewWindowWithoutAUserGestureOpensNothing) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  const std::vector<std::string> handled{"handled=1", "newwindow=0", "listeners=1",
                                         "window-open=testing-window"};
  // A page's own window.open() may not reach the browser; a click may.
  EXPECT_EQ(program.command("newwindow https://popup.example/ad nouser"), handled);
  EXPECT_EQ(program.command("newwindow https://elsewhere.example/asked user"), handled);
  EXPECT_TRUE(poll([&] { return !program.opened_urls().empty(); }, 15s));
  ::Sleep(500);
  EXPECT_EQ(program.opened_urls(), std::vector<std::string>{"https://elsewhere.example/asked"});
  expect_one_thread_and_no_fault(program.log());
}

// ---- offline page --------------------------------------------------------------

TEST_F(ProgramTest, UnreachableServiceShowsTheOfflinePageAndItsLinkRetries) {
  // 12: COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT
  Program program({}, {{L"K7M_WV2_STANDIN_NETWORK", L"12"}});
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("NavigateToString"));
  ASSERT_TRUE(program.wait_for_entry("document", "about:blank"));
  auto log = program.log();
  const std::string page = read_asset(K7M_OFFLINE_PAGE);
  ASSERT_FALSE(page.empty()) << K7M_OFFLINE_PAGE;
  EXPECT_EQ(calls(log, "NavigateToString"), std::vector<std::string>{page});
  // The offline page's own title; the bridge stays out of it (host guard).
  EXPECT_EQ(window_text(program.window()), kIdleTitle);

  // Still offline: "Повторить" fails again and brings the page back.
  EXPECT_EQ(program.command("navigate " + kMeetingPage + " user"),
            (std::vector<std::string>{"cancelled=0", "loaded=0"}));
  EXPECT_TRUE(program.wait_for(
      [](const auto& entries) { return calls(entries, "NavigateToString").size() == 2; }, 5s));

  // Back online: the link loads the meeting page in the same window.
  EXPECT_EQ(program.command("network up"), std::vector<std::string>{"network=0"});
  program.command("sync");
  EXPECT_EQ(program.command("navigate " + kMeetingPage + " user"),
            (std::vector<std::string>{"cancelled=0", "loaded=1"}));

  // Failures that are answers of the service itself, not its absence, keep
  // the engine's own error page. 17: VALID_AUTHENTICATION_CREDENTIALS_REQUIRED.
  EXPECT_EQ(program.command("network down 17"), std::vector<std::string>{"network=17"});
  EXPECT_EQ(program.command("navigate " + kMeetingPage + " user"),
            (std::vector<std::string>{"cancelled=0", "loaded=0"}));
  // The program handles the failure as the engine reports it, before a
  // later command's answer.
  program.command("sync");
  log = program.log();
  EXPECT_EQ(calls(log, "NavigateToString").size(), 2u);

  // A certificate that is not the service's (a captive portal's) is never
  // taken: the offline page, as for a missing network. 5: CERTIFICATE_IS_INVALID.
  EXPECT_EQ(program.command("network down 5"), std::vector<std::string>{"network=5"});
  EXPECT_EQ(program.command("navigate " + kMeetingPage + " user"),
            (std::vector<std::string>{"cancelled=0", "loaded=0"}));
  EXPECT_TRUE(program.wait_for(
      [](const auto& entries) { return calls(entries, "NavigateToString").size() >= 3; }, 5s));

  // The service is there but answers 503 (down for maintenance): offline
  // too.
  EXPECT_EQ(program.command("network up"), std::vector<std::string>{"network=0"});
  EXPECT_EQ(program.command("http 503"), std::vector<std::string>{"http=503"});
  const auto offline_pages = calls(program.log(), "NavigateToString").size();
  EXPECT_EQ(program.command("navigate " + kMeetingPage + " user"),
            (std::vector<std::string>{"cancelled=0", "loaded=1"}));
  EXPECT_TRUE(program.wait_for(
      [offline_pages](const auto& entries) {
        return calls(entries, "NavigateToString").size() > offline_pages;
      },
      5s));
  expect_one_thread_and_no_fault(program.log());
}

TEST_F(ProgramTest, AServiceOutOfReachIsTriedAgainByItselfUntilItLoads) {
  // 7: COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT
  Program program({L"--minimized"}, {{L"K7M_WV2_STANDIN_NETWORK", L"7"}});
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("NavigateToString"));
  // Nobody clicks: the meeting page is tried again (after the first load),
  // fails again and the offline page comes back, the title idle all along.
  ASSERT_TRUE(program.wait_for(
      [](const auto& entries) {
        const auto loads = calls(entries, "Navigate");
        return std::count(loads.begin(), loads.end(), kMeetingPage) >= 2 &&
               calls(entries, "NavigateToString").size() >= 2;
      },
      30s));
  EXPECT_EQ(window_text(program.window()), kIdleTitle);

  // The service is back: a later try loads it.
  EXPECT_EQ(program.command("network up"), std::vector<std::string>{"network=0"});
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage, 90s));
  expect_one_thread_and_no_fault(program.log());
}

TEST_F(ProgramTest, ANavigationThatStartsWhileTheOfflinePageIsOnItsWayIsStillChecked) {
  Program program({}, {{L"K7M_WV2_STANDIN_NETWORK", L"12"}});
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", "about:blank"));
  // The second navigation starts right after the first one failed, before
  // the offline page that the failure brought has begun to load.
  const auto ids =
      program.send({"navigate " + kMeetingPage + " user", "navigate https://evil.example/ user"});
  EXPECT_EQ(program.answer(ids[0]), (std::vector<std::string>{"cancelled=0", "loaded=0"}));
  const bool foreign_cancelled = program.answer(ids[1]) == std::vector<std::string>{"cancelled=1"};
  // And the offline page itself still comes in.
  const bool offline_page_loaded = program.wait_for(
      [](const auto& entries) {
        return std::count_if(entries.begin(), entries.end(), [](const Entry& e) {
                 return e.what == "document" && e.field(0) == "about:blank";
               }) == 2;
      },
      3s);
  EXPECT_TRUE(foreign_cancelled) << "a navigation passed unchecked while the offline page was on "
                                    "its way";
  EXPECT_TRUE(offline_page_loaded) << "the offline page's own navigation was cancelled";
}

// ---- failures of the engine ----------------------------------------------------

TEST_F(ProgramTest, AnEngineThatCannotStartEndsTheSetupWithOneLine) {
  for (const wchar_t* step : {L"environment", L"environment-async", L"controller"}) {
    SCOPED_TRACE(narrow(step));
    Program program({}, {{L"K7M_WV2_STANDIN_FAIL", step}});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(30s), 3);
    std::string output = program.output();
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Failed to setup app: ", 0), 0u) << output;
    EXPECT_NE(lines.back().find("WebView2"), std::string::npos) << output;
    EXPECT_NE(lines.back().find("0x80004005"), std::string::npos) << output;
  }
}

TEST_F(ProgramTest, AFailedPageProcessReloadsTheMeetingPageButNotForEver) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  const auto navigations = [&] { return calls(program.log(), "Navigate").size(); };
  // COREWEBVIEW2_PROCESS_FAILED_KIND: 3, a frame's process, leaves the page
  // standing; 1, the page's process exited, loads it again.
  EXPECT_EQ(program.command("processfailed 3"), std::vector<std::string>{"listeners=1"});
  program.command("sync");
  EXPECT_EQ(navigations(), 1u);
  std::size_t expected = 2;
  EXPECT_EQ(program.command("processfailed 1"), std::vector<std::string>{"listeners=1"});
  EXPECT_TRUE(poll([&] { return navigations() == expected; }, 10s)) << navigations();
  EXPECT_EQ(calls(program.log(), "Navigate"), std::vector<std::string>(expected, kMeetingPage));

  // A page that keeps dying is not reloaded without end.
  constexpr std::size_t kFailures = 8;
  for (std::size_t i = 0; i < kFailures; ++i) program.command("processfailed 1");
  program.command("sync");
  EXPECT_LT(navigations(), expected + kFailures);
  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0);
  // Past the cap the page comes back once the minute is over, not at once.
  EXPECT_NE(program.output().find("when the minute is over"), std::string::npos)
      << program.output();
  const auto log = program.log();
  expect_one_thread_and_no_fault(log);
  expect_everything_released(log);
}

TEST_F(ProgramTest, AHungPageReportedAgainAndAgainIsReloadedOnce) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  const auto navigations = [&] { return calls(program.log(), "Navigate").size(); };
  // 2: the page's process hangs, and the engine repeats the report every
  // few seconds while it lasts. How long a hang must last before the page
  // goes is the shared window's rule, proven on a fake clock; here the
  // engine's reports reach it and end in one reload. The limit only ends a
  // wait that would hang.
  const auto start = Clock::now();
  while (navigations() == 1 && Clock::now() - start < 60s) {
    EXPECT_EQ(program.command("processfailed 2"), std::vector<std::string>{"listeners=1"});
    ::Sleep(2000);
  }
  EXPECT_EQ(navigations(), 2u);
  EXPECT_EQ(calls(program.log(), "Navigate"), std::vector<std::string>(2, kMeetingPage));
  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0);
  expect_one_thread_and_no_fault(program.log());
}

TEST_F(ProgramTest, AFailedBrowserProcessGetsANewEngineWithItsBridgeAndHandlers) {
  Program program;
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  // 0: the browser process exited, and the environment with it.
  EXPECT_EQ(program.command("processfailed 0"), std::vector<std::string>{"listeners=1"});
  ASSERT_TRUE(program.wait_for([](const std::vector<Entry>& entries) {
    const auto second = index_of(
        entries, [](const Entry& e) { return e.what == "generation" && e.field(0) == "2"; });
    return std::any_of(
        entries.begin() + static_cast<std::ptrdiff_t>(std::min(second, entries.size())),
        entries.end(),
        [](const Entry& e) { return e.what == "document" && e.field(0) == kMeetingPage; });
  })) << "no second engine loaded the meeting page";
  auto log = program.log();
  const auto second =
      index_of(log, [](const Entry& e) { return e.what == "generation" && e.field(0) == "2"; });
  // The old web view was closed before the new engine came.
  EXPECT_LT(index_of(log, [](const Entry& e) { return e.what == "closed"; }), second);
  expect_bridge_then_meeting_page(
      std::vector<Entry>(log.begin() + static_cast<std::ptrdiff_t>(second), log.end()));

  // The new web view's events reach the program.
  const std::string title = "K7M Голос · микрофон включён · 2";
  EXPECT_EQ(program.command("title " + title), std::vector<std::string>{"listeners=1"});
  EXPECT_EQ(window_text(program.window()), title);
  EXPECT_EQ(program.command("permission 1 " + kMeetingPage),
            (std::vector<std::string>{"state=1", "listeners=1"}));

  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0);
  log = program.log();
  expect_one_thread_and_no_fault(log);
  // Both engines' objects went back, every handler of both was let go.
  expect_everything_released(log);
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const Entry& e) { return e.what == "closed"; }), 2);
}

// The page's channels into the program are closed before anything loads; a
// web view that will not close one ends the setup and loads nothing.
TEST_F(ProgramTest, AWebViewThatKeepsAChannelOpenEndsTheSetupUnloaded) {
  for (const wchar_t* setter :
       {L"put_IsWebMessageEnabled", L"put_AreHostObjectsAllowed", L"put_AreDevToolsEnabled"}) {
    SCOPED_TRACE(narrow(setter));
    Program program({}, {{L"K7M_WV2_STANDIN_FAIL", setter}});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(30s), 3);
    std::string output = program.output();
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Failed to setup app: cannot turn off ", 0), 0u) << output;
    EXPECT_NE(lines.back().find("0x80004005"), std::string::npos) << output;
    const auto log = program.log();
    EXPECT_TRUE(calls(log, "Navigate").empty());
    EXPECT_TRUE(std::none_of(log.begin(), log.end(),
                             [](const Entry& e) { return e.what == "document"; }));
    expect_one_thread_and_no_fault(log);
  }
}

// WebView2 makes its new engine while the program waits in a nested message
// loop; commands from the tray and the hotkeys arrive there meanwhile. They
// go with the lost page: exactly one new engine comes, and takes commands.
TEST_F(ProgramTest, CommandsWhileTheEngineIsRebuiltStartNoSecondRebuild) {
  const std::wstring release =
      e2e_dir() + L"\\release-engine-" + std::to_wstring(::GetCurrentProcessId());
  ::DeleteFileW(release.c_str());
  Program program({}, {{L"K7M_WV2_STANDIN_HOLD", release}});
  ASSERT_TRUE(program.wait_until_ready());
  ASSERT_TRUE(program.wait_for_entry("document", kMeetingPage));
  HWND window = program.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(program.command("processfailed 0"), std::vector<std::string>{"listeners=1"});
  ASSERT_TRUE(program.wait_for_entry("held", "2")) << "the new engine was never asked for";

  // The microphone from the tray and the hotkey, then "Поверх всех окон":
  // once the window is on top, the commands before it were handled.
  ASSERT_TRUE(program.choose_from_menu({VK_DOWN, VK_DOWN}));
  press_keys({{VK_CONTROL, false},
              {VK_SHIFT, false},
              {'M', false},
              {'M', true},
              {VK_SHIFT, true},
              {VK_CONTROL, true}});
  ASSERT_TRUE(program.choose_from_menu({VK_UP, VK_UP, VK_UP, VK_UP}));
  ASSERT_TRUE(poll([&] { return (::GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; },
                   10s));

  append_file(release, "");
  const auto second_page = [](const std::vector<Entry>& entries) {
    const auto second = index_of(
        entries, [](const Entry& e) { return e.what == "generation" && e.field(0) == "2"; });
    return std::any_of(
        entries.begin() + static_cast<std::ptrdiff_t>(std::min(second, entries.size())),
        entries.end(),
        [](const Entry& e) { return e.what == "document" && e.field(0) == kMeetingPage; });
  };
  ASSERT_TRUE(program.wait_for(second_page)) << "the new engine never loaded the meeting page";
  auto log = program.log();
  std::vector<std::string> generations;
  for (const auto& e : log) {
    if (e.what == "generation") generations.push_back(e.field(0));
  }
  EXPECT_EQ(generations, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(calls(log, "CreateCoreWebView2Controller").size(), 2u);
  EXPECT_TRUE(program.scripts().empty());

  // The new page takes commands.
  ASSERT_TRUE(program.choose_from_menu({VK_DOWN, VK_DOWN}));
  EXPECT_TRUE(program.wait_for(
      [&](const auto&) { return program.scripts() == std::vector<std::string>{kToggleMute}; },
      5s));

  ASSERT_TRUE(program.quit_from_menu());
  EXPECT_EQ(program.wait_exit(), 0);
  ::DeleteFileW(release.c_str());
  log = program.log();
  expect_one_thread_and_no_fault(log);
  expect_everything_released(log);
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const Entry& e) { return e.what == "closed"; }), 2);
}

}  // namespace
