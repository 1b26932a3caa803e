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

#include "shell/win32/win32_components.h"
#include "shell/win32/win32_hotkeys.h"
#include "shell/win32/win32_login_item.h"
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
    : context_(std::move(context)), setup_(std::move(setup)) {}

Win32App::~Win32App() {
  // Components with threads of their own go first, so nothing posts any
  // more; then the windows (their web views need COM), then COM.
  hotkeys_.reset();
  single_instance_.reset();
  tray_.reset();
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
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
  std::lock_guard lock(queue_mutex_);
  dispatcher_ = hwnd;
  return {};
}

void Win32App::init_component(const Component& component) {
  std::visit(
      [this](const auto& settings) {
        using T = std::decay_t<decltype(settings)>;
        if constexpr (std::is_same_v<T, UrlOpenerSettings>) {
          url_opener_ = make_url_opener();
        } else if constexpr (std::is_same_v<T, ClipboardSettings>) {
          clipboard_ = make_clipboard();
        } else if constexpr (std::is_same_v<T, HotkeySettings>) {
          hotkeys_ = make_hotkeys(*this);
        } else if constexpr (std::is_same_v<T, WindowStateSettings>) {
          std::filesystem::path file;
          if (auto roaming = roaming_app_data()) {
            file = roaming.value() / widen(context_.identifier) / widen(settings.file_name);
          } else {
            std::fprintf(stderr, "window state unavailable: %s\n", roaming.error().c_str());
            std::fflush(stderr);
          }
          window_state_ = std::make_unique<Win32WindowState>(std::move(file), settings.parts,
                                                             [this] { return native_windows(); });
        } else if constexpr (std::is_same_v<T, LoginItemSettings>) {
          std::vector<std::wstring> args;
          for (const auto& a : settings.args) args.push_back(widen(a));
          login_item_ = make_run_key_login_item(widen(context_.product_name), executable_path(),
                                                std::move(args));
        } else if constexpr (std::is_same_v<T, SingleInstanceSettings>) {
          // Taken before anything else exists; see Win32AppBuilder::build.
        }
      },
      component);
}

void Win32App::finish_components() {
  // Components the program did not register still answer, with defaults,
  // so that no accessor ever hands out nothing.
  if (!url_opener_) url_opener_ = make_url_opener();
  if (!clipboard_) clipboard_ = make_clipboard();
  if (!hotkeys_) hotkeys_ = make_hotkeys(*this);
  if (!login_item_) {
    login_item_ = make_run_key_login_item(widen(context_.product_name), executable_path(), {});
  }
  tray_ = make_tray(*this);
}

void Win32App::serve_reactivation(
    std::unique_ptr<SingleInstance> guard,
    std::function<void(App&, std::vector<std::string>, std::string)> on_reactivate) {
  single_instance_ = std::move(guard);
  if (!single_instance_ || single_instance_->role() != SingleInstance::Role::Primary) return;
  // Launches arrive on the guard's thread and are carried to the main one.
  auto status =
      single_instance_->serve([this, on_reactivate = std::move(on_reactivate)](Handover launch) {
        (void)post([this, on_reactivate, launch = std::move(launch)]() mutable {
          if (on_reactivate) on_reactivate(*this, std::move(launch.args), std::move(launch.cwd));
        });
      });
  (void)status;  // acquire() has already said why there is no endpoint
}

WindowState& Win32App::window_state() {
  if (!window_state_) {
    window_state_ = std::make_unique<Win32WindowState>(std::filesystem::path(), 0u,
                                                       [this] { return native_windows(); });
  }
  return *window_state_;
}

std::vector<std::pair<std::string, void*>> Win32App::native_windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::pair<std::string, void*>> out;
  for (auto& [label, window] : windows_) out.emplace_back(label, window->native_handle());
  return out;
}

Window* Win32App::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<Window*> Win32App::build_window(WindowSpec spec) {
  if (::GetCurrentThreadId() != main_thread_) return Error{"windows are built on the main thread"};
  if (spec.label.empty()) return Error{"a window needs a label"};
  if (window(spec.label) != nullptr) return Error{"a window labelled " + spec.label + " exists"};
  const std::string label = spec.label;
  auto built = create_meeting_window(*this, std::move(spec));
  if (!built) return Error{built.error()};
  Win32Window* raw = built.value().get();
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(label, std::move(built.value()));
  return static_cast<Window*>(raw);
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
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        signalled_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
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
  return !exit_requested_;
}

void Win32App::run_setup() {
  auto status = setup_ ? setup_(*this) : Status{};
  if (status) return;
  // An exit asked for while the setup waited is not a failure of the setup.
  if (exit_requested_) return;
  std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
  std::fflush(stderr);
  std::abort();
}

int Win32App::run() {
  if (::GetCurrentThreadId() != main_thread_) {
    std::fprintf(stderr, "the event loop must run on the main thread\n");
    std::fflush(stderr);
    std::abort();
  }
  // The loop is ready as soon as it takes its first message.
  if (auto posted = post([this] { run_setup(); }); !posted) {
    std::fprintf(stderr, "Failed to setup app: %s\n", posted.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  MSG message{};
  BOOL got = 0;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  const int status =
      exit_requested_ ? exit_status_.load() : (got == 0 ? static_cast<int>(message.wParam) : 1);
  announce_exit();
  return status;
}

void Win32App::exit(int status) {
  if (exit_requested_.exchange(true)) return;
  exit_status_ = status;
  if (::GetCurrentThreadId() == main_thread_) {
    ::PostQuitMessage(status);
  } else if (!post([status] { ::PostQuitMessage(status); })) {
    exit_requested_ = false;
  }
}

void Win32App::announce_exit() {
  if (window_state_) (void)window_state_->save_now(kStateSize | kStatePosition);
  single_instance_.reset();
}

// ---- builder ------------------------------------------------------------

namespace {

class Win32AppBuilder final : public AppBuilder {
 public:
  AppBuilder& component(Component c) override {
    components_.push_back(std::move(c));
    return *this;
  }
  AppBuilder& setup(SetupStep step) override {
    setup_ = std::move(step);
    return *this;
  }

  Result<std::unique_ptr<App>> build(AppContext context) override {
    const SingleInstanceSettings* single = nullptr;
    for (const auto& c : components_) {
      if (const auto* s = std::get_if<SingleInstanceSettings>(&c)) single = s;
    }
    // The guard acts first and before anything else starts, so a later
    // copy costs little and never shows anything.
    std::unique_ptr<SingleInstance> guard;
    if (single != nullptr) {
      guard = SingleInstance::acquire(context.identifier);
      if (guard->role() == SingleInstance::Role::Secondary) {
        // Delivered or not, a later copy ends here with status 0.
        (void)guard->hand_over(current_launch());
        guard.reset();
        std::fflush(nullptr);
        std::exit(0);
      }
    }

    auto app = std::make_unique<Win32App>(std::move(context), std::move(setup_));
    if (auto started = app->start(); !started) return Error{started.error()};
    if (single != nullptr) app->serve_reactivation(std::move(guard), single->on_reactivate);
    for (const auto& c : components_) app->init_component(c);
    app->finish_components();
    return std::unique_ptr<App>(std::move(app));
  }

 private:
  std::vector<Component> components_;
  SetupStep setup_;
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
