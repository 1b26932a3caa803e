#include "shell/win32/win32_app.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <objbase.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/common/browser.h"
#include "shell/common/graphics.h"
#include "shell/log.h"
#include "shell/win32/win32_components.h"
#include "shell/win32/win32_hotkeys.h"
#include "shell/win32/win32_login_item.h"
#include "shell/win32/win32_network_watch.h"
#include "shell/win32/win32_single_instance.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/win32_tray.h"
#include "shell/win32/win32_window.h"
#include "shell/win32/win32_window_state.h"

namespace k7m::shell::win32 {
namespace {

constexpr wchar_t kDispatcherClass[] = L"K7MVoiceDispatcher";
constexpr UINT kRunTasks = WM_APP + 1;

LRESULT CALLBACK dispatcher_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kRunTasks) {
    if (auto* app = reinterpret_cast<Win32App*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      app->run_posted_tasks();
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// Per-monitor v2 makes Windows hand the program physical pixels and tell it
// when a monitor's scale changes, instead of stretching the web view as a
// bitmap. Set at run time (the manifest stays as it is), with the older calls
// for older systems. Loaded by name: each exists only from some version on.
// https://learn.microsoft.com/windows/win32/hidpi/setting-the-default-dpi-awareness-for-a-process
void become_dpi_aware() {
  if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
      // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
      if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
    }
  }
  if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (auto set = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
      if (SUCCEEDED(set(2))) return;  // PROCESS_PER_MONITOR_DPI_AWARE
    }
  }
  ::SetProcessDPIAware();
}

extern "C" void end_on_abort(int) {
  // The C runtime of a GUI program would show a message box on abort();
  // the program's failures go to standard error only. 3 is the status
  // abort() itself ends with.
  // https://learn.microsoft.com/cpp/c-runtime-library/reference/abort
  std::fflush(stderr);
  ::_exit(3);
}

}  // namespace

void connect_standard_error() {
  std::signal(SIGABRT, end_on_abort);

  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const int fd = _fileno(stderr);
  const intptr_t current = fd >= 0 ? _get_osfhandle(fd) : -1;
  if (current != -1 && current != -2) return;  // the runtime has it already
  // A GUI program's runtime may start before its standard handles are
  // usable and leave descriptor 2 unconnected (_get_osfhandle gives -2).
  // https://learn.microsoft.com/cpp/c-runtime-library/reference/get-osfhandle
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return;
  }
  const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_TEXT);
  if (opened < 0) {
    ::CloseHandle(copy);
    return;
  }
  // The stream may have no descriptor at all (the UCRT's _fileno gives -2
  // then): give it one first, then put the handle behind that descriptor.
  int target = fd;
  if (target < 0) {
    if (std::freopen("NUL", "w", stderr) == nullptr) {
      _close(opened);
      return;
    }
    target = _fileno(stderr);
  }
  if (opened != target) {
    _dup2(opened, target);
    _close(opened);
  }
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

Win32App::Win32App(AppContext context, SetupStep setup)
    : AppBase(std::move(context), std::move(setup)) {}

Win32App::~Win32App() {
  // Its callbacks post to the main thread: ended while that still stands.
  network_watch_.reset();
  // Components with threads of their own, the windows (their web views need
  // COM) and the guard go first, so nothing posts any more; then COM.
  tear_down();
  if (dispatcher_ != nullptr) ::DestroyWindow(static_cast<HWND>(dispatcher_));
  {
    std::lock_guard lock(queue_mutex_);
    dispatcher_ = nullptr;
    queue_.clear();
  }
  if (com_initialized_) ::CoUninitialize();
}

Status Win32App::start() {
  main_thread_ = ::GetCurrentThreadId();
  become_dpi_aware();
  // Read once, at start, as on Linux: a web view made anew after its browser
  // process failed draws as the first one did, and an unusable value is
  // reported once.
  const GraphicsSetting graphics = load_graphics_setting(context().graphics);
  browser_arguments_ = widen(engine_browser_arguments(graphics));
  // WebView2 and the shell's URL handlers want a single-threaded apartment.
  // https://learn.microsoft.com/microsoft-edge/webview2/concepts/threading-model
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return Error{"cannot start COM: " + hresult_text(hr)};
  com_initialized_ = true;

  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = dispatcher_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kDispatcherClass;
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error{"cannot register a window class: " + system_error_text(::GetLastError())};
  }
  // Message-only: never shown, never enumerated, gets no broadcasts.
  HWND hwnd = ::CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                instance, this);
  if (hwnd == nullptr) {
    return Error{"cannot create the message window: " + system_error_text(::GetLastError())};
  }
  {
    std::lock_guard lock(queue_mutex_);
    dispatcher_ = hwnd;
  }
  // A service that was out of reach is tried again as soon as the network
  // is back; where the system tells nothing, the windows' backoff does.
  if (auto watch = watch_network([this] { (void)post([this] { network_may_be_back(); }); })) {
    network_watch_ = std::move(watch.value());
  }
  return {};
}

namespace {

// ShellExecuteW may run a shell extension and pump messages; from inside a
// web view event (NavigationStarting, NewWindowRequested) that would re-enter
// the web view. The shell call runs as a task of its own on the main thread.
class DeferredUrlOpener final : public UrlOpener {
 public:
  DeferredUrlOpener(Win32App& app, std::unique_ptr<UrlOpener> inner)
      : app_(app), inner_(std::move(inner)) {}
  Status open_url(const std::string& url) override {
    return app_.post([inner = inner_, url] {
      if (auto opened = inner->open_url(url); !opened) report_browser_failure(url, opened.error());
    });
  }

 private:
  Win32App& app_;
  std::shared_ptr<UrlOpener> inner_;
};

}  // namespace

std::unique_ptr<UrlOpener> Win32App::make_url_opener_impl() {
  return std::make_unique<DeferredUrlOpener>(*this, make_url_opener());
}
std::unique_ptr<Clipboard> Win32App::make_clipboard_impl() { return make_clipboard(*this); }
std::unique_ptr<Hotkeys> Win32App::make_hotkeys_impl() { return make_hotkeys(*this); }
std::unique_ptr<Tray> Win32App::make_tray_impl() {
  return make_tray(*this, [this](bool available) { tray_host_changed(available); });
}
std::vector<MonitorRect> Win32App::monitors_impl() { return attached_monitors(); }

Result<std::filesystem::path> Win32App::state_directory_impl() {
  auto roaming = roaming_app_data();
  if (!roaming) return Error{roaming.error()};
  return roaming.value() / widen(context().identifier);
}

std::unique_ptr<LoginItem> Win32App::make_login_item_impl(const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(widen(a));
  return make_run_key_login_item(widen(context().product_name), executable_path(), std::move(wide));
}

bool Win32App::on_main_thread() const { return ::GetCurrentThreadId() == main_thread_; }

Result<std::unique_ptr<WindowBase>> Win32App::create_window_impl(WindowSpec spec) {
  if (!on_main_thread()) return Error{"windows are built on the main thread"};
  return create_win32_window(*this, std::move(spec));
}

Status Win32App::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  if (dispatcher_ == nullptr) return Error{"the main thread's message window is gone"};
  queue_.push_back(std::move(task));
  // One message stands for the whole queue; run_posted_tasks takes the
  // tasks one by one, so their order holds even across nested loops.
  if (signalled_) return {};
  if (!::PostMessageW(static_cast<HWND>(dispatcher_), kRunTasks, 0, 0)) {
    queue_.pop_back();
    return Error{"cannot reach the main thread: " + system_error_text(::GetLastError())};
  }
  signalled_ = true;
  return {};
}

void Win32App::run_posted_tasks() {
  {
    // The message that stood for the queue has been taken.
    std::lock_guard lock(queue_mutex_);
    signalled_ = false;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // A task may wait in a loop of its own (the engine's start does);
      // what stays queued, or comes meanwhile, is then run by that loop.
      // So a message stands for the queue while a task runs.
      if (!queue_.empty() && !signalled_) {
        signalled_ = ::PostMessageW(static_cast<HWND>(dispatcher_), kRunTasks, 0, 0) != FALSE;
      }
    }
    if (task) task();
  }
}

bool Win32App::wait_until(const std::function<bool()>& done) {
  MSG message{};
  while (!done()) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      // The outer loop must see the quit too.
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    if (got == -1) return false;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return !quit_asked_;
}

int Win32App::run_loop_impl(std::function<void()> when_ready) {
  if (!on_main_thread()) {
    log_line("the event loop must run on the main thread");
    std::abort();
  }
  // The loop is ready as soon as it takes its first message.
  if (auto posted = post(std::move(when_ready)); !posted) setup_failed(posted.error());
  MSG message{};
  BOOL got = 0;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return quit_asked_ ? exit_status_.load() : (got == 0 ? static_cast<int>(message.wParam) : 1);
}

void Win32App::quit_loop_impl(int status) {
  exit_status_ = status;
  quit_asked_ = true;
  if (on_main_thread()) {
    ::PostQuitMessage(status);
  } else {
    (void)post([status] { ::PostQuitMessage(status); });
  }
}

// ---- builder ------------------------------------------------------------

namespace {

// The application a guard hands later launches to, once it exists. Shared
// by the builder, which fills it in, and the guard, which may outlive the
// builder.
struct AppSlot {
  Win32App* app = nullptr;
};

class Win32SingleInstance final : public SingleInstance {
 public:
  Win32SingleInstance(std::unique_ptr<InstanceGuard> guard, std::shared_ptr<const AppSlot> slot)
      : guard_(std::move(guard)), slot_(std::move(slot)) {}

  Role role() const override { return guard_->role(); }

  bool hand_over_this_launch() override { return guard_->hand_over(current_launch()); }

  Status serve(std::function<void(HandoverMessage)> on_launch) override {
    Win32App* app = slot_->app;
    if (app == nullptr) return Error{"no application to hand launches to"};
    // Launches arrive on the guard's threads and are handled on the main
    // one; the later copy is answered once that is done. The application
    // owns the guard and ends it before itself.
    return guard_->serve([app, on_launch = std::move(on_launch)](HandoverMessage launch,
                                                                  InstanceGuard::Done done) {
      const Status posted = app->post([on_launch, done, launch = std::move(launch)]() mutable {
        on_launch(std::move(launch));
        done(true);
      });
      if (!posted) done(false);
    });
  }

 private:
  std::unique_ptr<InstanceGuard> guard_;
  std::shared_ptr<const AppSlot> slot_;
};

class Win32AppBuilder final : public AppBuilderBase {
 protected:
  std::unique_ptr<SingleInstance> acquire_single_instance_impl(const AppContext& context) override {
    return std::make_unique<Win32SingleInstance>(InstanceGuard::acquire(context.identifier), slot_);
  }

  Result<std::unique_ptr<AppBase>> make_app_impl(AppContext context, SetupStep setup) override {
    auto app = std::make_unique<Win32App>(std::move(context), std::move(setup));
    if (auto started = app->start(); !started) return Error{started.error()};
    slot_->app = app.get();
    return std::unique_ptr<AppBase>(std::move(app));
  }

 private:
  std::shared_ptr<AppSlot> slot_ = std::make_shared<AppSlot>();
};

}  // namespace

}  // namespace k7m::shell::win32

namespace k7m::shell {

// argc/argv are not used: main()'s arguments went through the ANSI code
// page, so the backend reads the UTF-16 command line itself where it needs
// the arguments (the hand-over to a running copy).
std::unique_ptr<AppBuilder> create_app_builder(int /*argc*/, char** /*argv*/) {
  win32::connect_standard_error();
  return std::make_unique<win32::Win32AppBuilder>();
}

}  // namespace k7m::shell
