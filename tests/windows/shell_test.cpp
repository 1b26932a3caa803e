// The Win32 application under Wine: the message loop, work handed to the
// main thread from other threads, exit, the window-state file in the roaming
// folder, the clipboard (also from an owner that stops answering), and
// building the window where no WebView2 runtime exists, with the message box
// that tells the user.
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "clipboard_owner.h"
#include "shell/common/placement_store.h"
#include "shell/common/state_file.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_app.h"
#include "shell/win32/win32_components.h"
#include "shell/win32/win32_runtime_notice.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/win32_window_state.h"

namespace {

namespace fs = std::filesystem;
using k7m::shell::App;
using k7m::shell::AppContext;
using k7m::shell::Status;
using k7m::shell::win32::Win32App;

std::string unique_identifier(const char* what) {
  return std::string("test.k7m.") + what + "." + std::to_string(::GetCurrentProcessId()) + ".voice";
}

// The program's name for the user, as the program's context gives it.
constexpr char kLocalName[] = "K7M Голос";

AppContext context_for(const std::string& identifier) {
  AppContext context;
  context.product_name = "K7M Voice test";
  context.local_name = kLocalName;
  context.identifier = identifier;
  return context;
}

std::unique_ptr<App> build_app(const std::string& identifier, k7m::shell::SetupStep setup,
                               std::vector<k7m::shell::Component> components = {}) {
  char name[] = "shell_test";
  char* argv[] = {name, nullptr};
  auto builder = k7m::shell::create_app_builder(1, argv);
  for (auto& c : components) builder->component(std::move(c));
  builder->setup(std::move(setup));
  auto built = builder->build(context_for(identifier));
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  return std::move(built.value());
}

// A folder as Wine's environment names it, independent of the shell's own
// known-folder lookup.
fs::path environment_folder(const wchar_t* variable) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(variable, buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? fs::path(buffer) : fs::path();
}

// The message box of this process that a helper thread finds, reads and
// answers with OK.
struct AnsweredBox {
  bool found = false;
  std::wstring caption;
  std::wstring text;
  bool error_icon = false;
};

HWND dialog_of_this_process() {
  struct Search {
    DWORD process;
    HWND found;
  } search{::GetCurrentProcessId(), nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[16] = {};
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        ::GetClassNameW(window, name, 16);
        if (process == s->process && std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Reads the box's caption, text and icon, then closes it with OK.
AnsweredBox answer_box(HWND box) {
  AnsweredBox seen;
  seen.found = true;
  wchar_t caption[256] = {};
  ::GetWindowTextW(box, caption, 256);
  seen.caption = caption;
  struct Children {
    std::wstring text;
    bool error_icon = false;
  } children;
  ::EnumChildWindows(
      box,
      [](HWND child, LPARAM data) -> BOOL {
        auto* c = reinterpret_cast<Children*>(data);
        wchar_t name[16] = {};
        ::GetClassNameW(child, name, 16);
        if (::lstrcmpiW(name, L"Static") != 0) return TRUE;
        if ((::GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
          const auto icon = reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0));
          c->error_icon = c->error_icon || icon == ::LoadIconW(nullptr, IDI_ERROR);
          return TRUE;
        }
        wchar_t text[1024] = {};
        ::GetWindowTextW(child, text, 1024);
        c->text += text;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  seen.text = children.text;
  seen.error_icon = children.error_icon;
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  return seen;
}

// Answers the first message box of this process while it lives.
class BoxAnswerer {
 public:
  BoxAnswerer()
      : thread_([this] {
          while (!stop_) {
            if (HWND box = dialog_of_this_process()) {
              seen_ = answer_box(box);
              return;
            }
            ::Sleep(10);
          }
        }) {}
  ~BoxAnswerer() { stop(); }
  // The box it answered, if any.
  const AnsweredBox& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  AnsweredBox seen_;
  std::thread thread_;
};

TEST(Win32App, TasksFromManyThreadsRunOnTheMainThreadInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  const DWORD main_thread = ::GetCurrentThreadId();
  std::vector<std::pair<int, int>> seen;  // touched on the main thread only
  bool off_main = false;
  std::vector<std::thread> threads;
  auto app = build_app(unique_identifier("order"), [&](App& a) -> Status {
    auto& win32 = dynamic_cast<Win32App&>(a);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto posted = win32.post([&, t, i] {
            off_main = off_main || ::GetCurrentThreadId() != main_thread;
            seen.emplace_back(t, i);
            if (seen.size() == kThreads * kPerThread) win32.exit(7);
          });
          EXPECT_TRUE(posted.is_ok());
        }
      });
    }
    return {};
  });
  ASSERT_TRUE(app);
  const int status = app->run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(status, 7);
  EXPECT_FALSE(off_main);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : seen) {
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
}

TEST(Win32App, ExitFromAnotherThreadEndsTheLoopWithItsStatus) {
  std::thread other;
  auto app = build_app(unique_identifier("exit"), [&](App& a) -> Status {
    other = std::thread([&a] { a.exit(5); });
    return {};
  });
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(), 5);
  other.join();
}

TEST(Win32App, TasksPostedWhileATaskWaitsRunDuringTheWait) {
  // The setup step is itself a posted task, and the engine's start waits in
  // it (and so does a recovery): a later launch's hand-over, a clipboard
  // answer or a page command posted meanwhile must not stall until it ends.
  bool ran_during_wait = false;
  bool queued_before_ran = false;
  auto app = build_app(unique_identifier("nested"), [&](App& a) -> Status {
    auto& win32 = dynamic_cast<Win32App&>(a);
    bool queued_before = false;
    EXPECT_TRUE(win32.post([&queued_before] { queued_before = true; }).is_ok());
    bool from_other_thread = false;
    std::thread other([&] { (void)win32.post([&from_other_thread] { from_other_thread = true; }); });
    // A thread timer keeps messages coming, so the wait sees its deadline.
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, nullptr);
    const DWORD deadline = ::GetTickCount() + 5000;
    win32.wait_until([&] {
      return (from_other_thread && queued_before) ||
             static_cast<int>(deadline - ::GetTickCount()) <= 0;
    });
    ::KillTimer(nullptr, timer);
    other.join();
    ran_during_wait = from_other_thread;
    queued_before_ran = queued_before;
    a.exit(0);
    return {};
  });
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(), 0);
  EXPECT_TRUE(ran_during_wait);
  EXPECT_TRUE(queued_before_ran);
}

TEST(Win32App, BuildingTheWindowWithoutAWebView2RuntimeFailsNamingIt) {
  std::string error;
  bool found_after = true;
  // The window tells the user in a message box; answer it.
  BoxAnswerer answerer;
  auto app = build_app(unique_identifier("nowebview"), [&](App& a) -> Status {
    k7m::shell::WindowSpec spec;
    spec.label = "main";
    spec.start_url = "https://k7m.example/voice/";
    spec.title = "K7M Голос";
    spec.width = 460;
    spec.height = 780;
    spec.min_width = 360;
    spec.min_height = 560;
    spec.visible = true;
    auto built = a.build_window(std::move(spec));
    if (!built) error = built.error();
    found_after = a.window("main") != nullptr;
    a.exit(0);
    return {};
  });
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(), 0);
  EXPECT_NE(error.find("WebView2 Runtime is not installed"), std::string::npos) << error;
  EXPECT_FALSE(found_after);
  const AnsweredBox& box = answerer.stop();
  if (box.found) {
    EXPECT_EQ(box.caption, L"K7M Голос");
    EXPECT_EQ(box.text, k7m::shell::win32::webview2_missing_text(kLocalName));
  }
}

// The runtime's registration, faked in the Wine prefix's HKCU, where a
// per-user install of the WebView2 Runtime writes it.
class WebView2Discovery : public ::testing::Test {
 protected:
  static constexpr wchar_t kClients[] =
      L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  static constexpr wchar_t kClientState[] =
      L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

  void TearDown() override {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kClients, L"pv");
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, kClients, 0, 0);
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kClientState, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                        &key) == ERROR_SUCCESS) {
      ::RegDeleteValueW(key, L"EBWebView");
      ::RegCloseKey(key);
    }
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, kClientState, KEY_WOW64_32KEY, 0);
    // Their parents too, when the test made them (deleting fails on keys
    // that hold anything else).
    for (const wchar_t* parent :
         {L"Software\\Microsoft\\EdgeUpdate\\Clients",
          L"Software\\Microsoft\\EdgeUpdate\\ClientState", L"Software\\Microsoft\\EdgeUpdate"}) {
      ::RegDeleteKeyExW(HKEY_CURRENT_USER, parent, 0, 0);
    }
  }
  static void set(const wchar_t* subkey, const wchar_t* name, const std::wstring& value,
                  REGSAM view = 0) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_SET_VALUE | view,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
};

TEST_F(WebView2Discovery, AVersionCountsOnlyWhenItIsNeitherEmptyNorZero) {
  EXPECT_FALSE(k7m::shell::win32::installed_webview2_runtime().is_ok());
  for (const wchar_t* absent : {L"", L"0.0.0.0"}) {
    set(kClients, L"pv", absent);
    EXPECT_FALSE(k7m::shell::win32::installed_webview2_runtime().is_ok())
        << k7m::shell::win32::narrow(absent);
  }
  set(kClients, L"pv", L"131.0.2903.99");
  const auto found = k7m::shell::win32::installed_webview2_runtime();
  ASSERT_TRUE(found.is_ok()) << found.error();
  EXPECT_EQ(found.value(), L"131.0.2903.99");
}

TEST_F(WebView2Discovery, WithoutLoaderOrRuntimeFolderStartingFailsNamingWhatIsMissing) {
  bool runtime_missing = false;
  auto started =
      k7m::shell::win32::start_webview2_environment(L"C:\\unused", L"", nullptr, runtime_missing);
  ASSERT_FALSE(started.is_ok());
  EXPECT_TRUE(runtime_missing) << started.error();

  set(kClients, L"pv", L"131.0.2903.99");
  started =
      k7m::shell::win32::start_webview2_environment(L"C:\\unused", L"", nullptr, runtime_missing);
  ASSERT_FALSE(started.is_ok());
  EXPECT_FALSE(runtime_missing) << started.error();
  EXPECT_NE(started.error().find("WebView2Loader.dll is not next to the executable"),
            std::string::npos)
      << started.error();
  EXPECT_NE(started.error().find("EBWebView"), std::string::npos) << started.error();

  set(kClientState, L"EBWebView", L"C:\\k7m-missing\\131.0.2903.99", KEY_WOW64_32KEY);
  started =
      k7m::shell::win32::start_webview2_environment(L"C:\\unused", L"", nullptr, runtime_missing);
  ASSERT_FALSE(started.is_ok());
  EXPECT_NE(started.error().find("C:\\k7m-missing\\131.0.2903."
                                 "99\\EBWebView\\x64\\EmbeddedBrowserWebView.dll cannot be loaded"),
            std::string::npos)
      << started.error();
}

TEST(Win32WindowStateFile, LandsInTheRoamingFolderUnderTheIdentifier) {
  const std::string identifier = unique_identifier("statefile");
  const fs::path roaming = environment_folder(L"APPDATA");
  ASSERT_FALSE(roaming.empty());
  const fs::path folder = roaming / identifier;
  fs::remove_all(folder);

  auto app = build_app(identifier, [](App&) { return Status{}; },
                       {k7m::shell::WindowStateSettings{".window-state.json"}});
  ASSERT_TRUE(app);
  // No window yet: an empty record set, and the missing folder is made.
  ASSERT_TRUE(
      app->window_state().save_now(k7m::shell::kStateSize | k7m::shell::kStatePosition).is_ok());
  std::ifstream in(folder / ".window-state.json");
  ASSERT_TRUE(in.good()) << (folder / ".window-state.json").string();
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{}\n");
  in.close();
  app.reset();
  fs::remove_all(folder);
}

class WindowStateWithWindows : public ::testing::Test {
 protected:
  static LRESULT CALLBACK plain(HWND h, UINT m, WPARAM w, LPARAM l) {
    return ::DefWindowProcW(h, m, w, l);
  }
  void SetUp() override {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = plain;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"K7MStateTest";
    ::RegisterClassW(&window_class);
    file_ = fs::temp_directory_path() / ("k7m-state-" + std::to_string(::GetCurrentProcessId())) /
            ".window-state.json";
    fs::remove_all(file_.parent_path());
  }
  void TearDown() override {
    for (HWND h : windows_) ::DestroyWindow(h);
    fs::remove_all(file_.parent_path());
  }
  HWND make_window(int x, int y, int width, int height) {
    HWND h = ::CreateWindowExW(0, L"K7MStateTest", L"state", WS_OVERLAPPEDWINDOW, x, y, width,
                               height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    windows_.push_back(h);
    return h;
  }
  // The native geometry of a plain window, as the meeting window gives it.
  struct Placed : k7m::shell::PlacedWindow {
    HWND hwnd;
    explicit Placed(HWND h) : hwnd(h) {}
    k7m::window_state::LiveWindow live_placement() const override {
      return k7m::shell::win32::live_window(hwnd);
    }
    void apply_placement(const k7m::window_state::Placement& placement) override {
      k7m::shell::win32::apply_placement(hwnd, placement);
    }
  };
  std::unique_ptr<k7m::shell::PlacementStore> component(Placed& window) {
    return std::make_unique<k7m::shell::PlacementStore>(
        file_, k7m::shell::kStateSize | k7m::shell::kStatePosition,
        [&window] {
          return std::vector<std::pair<std::string, k7m::shell::PlacedWindow*>>{{"main", &window}};
        },
        [] { return k7m::shell::win32::attached_monitors(); });
  }
  fs::path file_;
  std::vector<HWND> windows_;
};

TEST_F(WindowStateWithWindows, SavedPlacementComesBackOnANewWindow) {
  HWND first = make_window(130, 110, 520, 700);
  RECT frame{};
  RECT client{};
  ::GetWindowRect(first, &frame);
  ::GetClientRect(first, &client);
  {
    Placed placed(first);
    auto state = component(placed);
    ASSERT_TRUE(state->save_now(k7m::shell::kStateSize | k7m::shell::kStatePosition).is_ok());
  }
  const auto records = k7m::window_state::read_state_file(file_);
  ASSERT_EQ(records.count("main"), 1u);
  const auto& saved = records.at("main");
  EXPECT_EQ(saved.x, frame.left);
  EXPECT_EQ(saved.y, frame.top);
  EXPECT_EQ(saved.width, static_cast<std::uint32_t>(client.right));
  EXPECT_EQ(saved.height, static_cast<std::uint32_t>(client.bottom));
  EXPECT_FALSE(saved.visible);

  HWND second = make_window(CW_USEDEFAULT, CW_USEDEFAULT, 300, 300);
  Placed placed_second(second);
  auto state = component(placed_second);
  state->restore("main", placed_second, k7m::shell::kStateSize | k7m::shell::kStatePosition);
  RECT placed{};
  RECT placed_client{};
  ::GetWindowRect(second, &placed);
  ::GetClientRect(second, &placed_client);
  EXPECT_EQ(placed.left, frame.left);
  EXPECT_EQ(placed.top, frame.top);
  EXPECT_EQ(placed_client.right, client.right);
  EXPECT_EQ(placed_client.bottom, client.bottom);
  // Applying never shows the window.
  EXPECT_FALSE(::IsWindowVisible(second));
}

TEST_F(WindowStateWithWindows, PositionOffEveryMonitorIsNotAppliedButTheSizeIs) {
  k7m::window_state::Records records;
  k7m::window_state::WindowRecord distant;
  distant.x = distant.prev_x = -50000;
  distant.y = distant.prev_y = -50000;
  distant.width = 480;
  distant.height = 640;
  records["main"] = distant;
  ASSERT_TRUE(k7m::window_state::write_state_file(file_, records).is_ok());

  HWND window = make_window(200, 150, 300, 300);
  RECT before{};
  ::GetWindowRect(window, &before);
  Placed placed(window);
  auto state = component(placed);
  state->restore("main", placed, k7m::shell::kStateSize | k7m::shell::kStatePosition);
  RECT after{};
  RECT client{};
  ::GetWindowRect(window, &after);
  ::GetClientRect(window, &client);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(client.right, 480);
  EXPECT_EQ(client.bottom, 640);
  EXPECT_FALSE(k7m::shell::win32::attached_monitors().empty());
}

class ClipboardTest : public ::testing::Test {
 protected:
  static LRESULT CALLBACK plain(HWND h, UINT m, WPARAM w, LPARAM l) {
    return ::DefWindowProcW(h, m, w, l);
  }
  void SetUp() override {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = plain;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"K7MClipboardTest";
    ::RegisterClassW(&window_class);
    // The clipboard needs an owner window for SetClipboardData.
    owner_ = ::CreateWindowExW(0, L"K7MClipboardTest", L"clip", 0, 0, 0, 0, 0, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
  }
  void TearDown() override { ::DestroyWindow(owner_); }

  void put(UINT format, const void* data, std::size_t bytes) {
    ASSERT_TRUE(::OpenClipboard(owner_));
    ::EmptyClipboard();
    if (data != nullptr) {
      HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
      std::memcpy(::GlobalLock(memory), data, bytes);
      ::GlobalUnlock(memory);
      ::SetClipboardData(format, memory);
    }
    ::CloseClipboard();
  }
  HWND owner_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// What one read_text call handed back, and when and where.
struct Delivery {
  k7m::shell::Result<std::string> text;
  Clock::duration after;
  bool on_main_thread;
};

// Reads through the application's clipboard component, as the join command
// does, and ends the loop once the text has come.
std::vector<Delivery> read_clipboard() {
  std::vector<Delivery> got;
  const DWORD main_thread = ::GetCurrentThreadId();
  auto app = build_app(
      unique_identifier("clipboard"),
      [&](App& a) -> Status {
        const auto start = Clock::now();
        a.clipboard().read_text([&, start](k7m::shell::Result<std::string> text) {
          got.push_back({std::move(text), Clock::now() - start,
                         ::GetCurrentThreadId() == main_thread});
          a.exit(0);
        });
        return {};
      },
      {k7m::shell::ClipboardSettings{}});
  if (app) app->run();
  return got;
}

TEST_F(ClipboardTest, ReadsUnicodeTextAsUtf8) {
  const std::wstring text = L"Войти: https://www.k7m.example/voice/#abc — ✓ 😀";
  put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  const auto got = read_clipboard();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].text.is_ok()) << got[0].text.error();
  EXPECT_EQ(got[0].text.value(), k7m::shell::win32::narrow(text));
  EXPECT_TRUE(got[0].on_main_thread);
}

TEST_F(ClipboardTest, NoTextReadsAsAnEmptyText) {
  // As an X11 selection without text reads: the clipboard holds no link.
  put(CF_UNICODETEXT, nullptr, 0);
  const auto got = read_clipboard();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].text.is_ok()) << got[0].text.error();
  EXPECT_EQ(got[0].text.value(), "");
}

// An owner with delayed rendering that stops pumping when asked: each read
// ends with an error at its deadline while the main thread keeps running
// its messages, a read asked for while the first reader is still stuck ends
// the same way, and once the owner answers, the next read has its text.
// Every read is answered once, on the main thread.
TEST(ClipboardDelayedRendering, AnOwnerThatStopsAnsweringCostsTheReadItsDeadlineOnly) {
  k7m::test::StalledClipboardOwner owner(L"поздний текст", 15000);
  ASSERT_TRUE(owner.start()) << "cannot put delayed-rendered text on the clipboard";

  const DWORD main_thread = ::GetCurrentThreadId();
  std::vector<Delivery> reads[3];
  bool answered_inside_read = true;
  bool pumped_before_first_answer = false;
  std::thread ender;
  std::function<void(int)> read;  // starts read n
  auto app = build_app(
      unique_identifier("stalled"),
      [&](App& a) -> Status {
        auto& win32 = dynamic_cast<Win32App&>(a);
        App* application = &a;
        read = [&, application](int n) {
          const auto start = Clock::now();
          application->clipboard().read_text([&, application, n,
                                              start](k7m::shell::Result<std::string> text) {
            reads[n].push_back({std::move(text), Clock::now() - start,
                                ::GetCurrentThreadId() == main_thread});
            if (reads[n].size() > 1) return;
            if (n == 0) {
              read(1);  // the first reader is still waiting for the owner
            } else if (n == 1) {
              owner.release();
              // Time for the released reader to come back with its text.
              ::Sleep(300);
              read(2);
            } else {
              // Long enough for a second answer to any read to show.
              ender = std::thread([application] {
                ::Sleep(700);
                application->exit(0);
              });
            }
          });
        };
        read(0);
        // read_text returned without the answer, and the main thread goes on
        // running its messages: a task posted now runs before the first read
        // comes back. A read that had waited for the owner inside the call
        // would have its answer in or queued by now.
        answered_inside_read = !reads[0].empty();
        (void)win32.post([&] { pumped_before_first_answer = reads[0].empty(); });
        return {};
      },
      {k7m::shell::ClipboardSettings{}});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(), 0);
  if (ender.joinable()) ender.join();

  using std::chrono::milliseconds;
  EXPECT_FALSE(answered_inside_read) << "read_text waited for the owner";
  EXPECT_TRUE(pumped_before_first_answer) << "read_text held up the main thread";
  EXPECT_TRUE(owner.asked());
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("read " + std::to_string(n + 1));
    ASSERT_EQ(reads[n].size(), 1u);
    EXPECT_TRUE(reads[n][0].on_main_thread);
  }
  for (int n : {0, 1}) {
    SCOPED_TRACE("read " + std::to_string(n + 1));
    ASSERT_FALSE(reads[n][0].text.is_ok());
    EXPECT_NE(reads[n][0].text.error().find("did not answer"), std::string::npos)
        << reads[n][0].text.error();
    EXPECT_GE(reads[n][0].after, milliseconds(1500));
  }
  ASSERT_TRUE(reads[2][0].text.is_ok()) << reads[2][0].text.error();
  EXPECT_EQ(reads[2][0].text.value(), "поздний текст");
}

// A reader still stuck on its owner when the program ends neither keeps the
// process alive nor crashes it.
TEST(ClipboardDelayedRendering, AReaderStuckAtExitDoesNotHoldTheProcess) {
  k7m::test::Child probe(k7m::test::test_directory() + L"clipboard_probe.exe", {});
  ASSERT_TRUE(probe.started());
  const long status = probe.wait(std::chrono::seconds(30));
  const std::string output = probe.read_all(std::chrono::seconds(2));
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("read: error: the clipboard's owner did not answer"), std::string::npos)
      << output;
  EXPECT_NE(output.find("loop ended"), std::string::npos) << output;
}

TEST(WebView2Notice, TellsInRussianWhatIsMissingAndWhereToGetIt) {
  BoxAnswerer answerer;
  k7m::shell::win32::tell_user_webview2_is_missing(kLocalName);  // returns once answered
  const AnsweredBox seen = answerer.stop();

  ASSERT_TRUE(seen.found) << "no message box";
  EXPECT_EQ(seen.caption, L"K7M Голос");
  EXPECT_EQ(seen.text, k7m::shell::win32::webview2_missing_text(kLocalName));
  for (const wchar_t* part : {L"Для работы K7M Голос нужна", L"Затем запустите K7M Голос снова",
                              L"Microsoft Edge WebView2", L"нет",
                              L"https://go.microsoft.com/fwlink/p/?LinkId=2124703"}) {
    EXPECT_NE(seen.text.find(part), std::wstring::npos) << k7m::shell::win32::narrow(part);
  }
  EXPECT_TRUE(seen.error_icon);
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(StandardError, ReachesARedirectedHandleTheRuntimeDidNotConnect) {
  const fs::path file = fs::temp_directory_path() /
                        ("k7m-stderr-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  k7m::test::Child probe(k7m::test::test_directory() + L"stderr_probe.exe",
                         {L"rebind", file.wstring()});
  ASSERT_TRUE(probe.started());
  ASSERT_EQ(probe.wait(std::chrono::seconds(30)), 0);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  EXPECT_EQ(without_carriage_returns(text.str()), "routed line\n");
  fs::remove(file);
}

TEST(StandardError, AbortWritesTheLineAndEndsWithStatusThreeWithoutADialog) {
  k7m::test::Child probe(k7m::test::test_directory() + L"stderr_probe.exe", {L"abort"});
  ASSERT_TRUE(probe.started());
  // A message box would keep the process alive past this.
  EXPECT_EQ(probe.wait(std::chrono::seconds(30)), 3);
  EXPECT_EQ(without_carriage_returns(probe.read_all(std::chrono::seconds(5))),
            "Failed to setup app: probe\n");
}

}  // namespace
