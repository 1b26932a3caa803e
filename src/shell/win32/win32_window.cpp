// The view brings in WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_view.h"

#include "shell/win32/win32_window.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "shell/win32/win32_app.h"
#include "shell/win32/win32_icon.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/win32_window_state.h"

namespace k7m::shell::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"K7MVoiceWindow";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// The primary monitor's DPI: 96 at 100 %, 144 at 150 %. The screen's device
// context answers with it for a per-monitor aware process.
UINT primary_monitor_dpi() {
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return 96;
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The DPI of the monitor the window is on (GetDpiForWindow, Windows 10 1607+).
UINT window_dpi(HWND hwnd) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static const auto get = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get != nullptr && hwnd != nullptr ? get(hwnd) : 0;
  return dpi != 0 ? dpi : primary_monitor_dpi();
}

// The outer size of a window whose client area is `width` x `height`:
// `width` x `height` are 96-DPI pixels; the window's are physical ones at
// `dpi` (the process is per-monitor DPI aware).
SIZE outer_size(double width, double height, UINT dpi = 96) {
  const double scale = dpi / 96.0;
  RECT rect{0, 0, static_cast<LONG>(width * scale + 0.5), static_cast<LONG>(height * scale + 0.5)};
  ::AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

class MeetingWindow final : public WindowBase {
 public:
  // Only the offline page's URL is taken for the shell's own load: a page
  // navigation racing into the gap is checked as usual.
  MeetingWindow(Win32App& app, WindowSpec spec)
      : WindowBase(app, std::move(spec), WebView2View::kOfflinePageUrl),
        app_(app),
        view_(app, *this) {}
  ~MeetingWindow() override;

  // The native window, hidden.
  Status create() { return create_native_window(); }
  Status open_impl() override;
  Status forget_permission_answers_impl() override;

  window_state::LiveWindow live_placement() const override { return live_window(hwnd_); }
  void apply_placement(const window_state::Placement& placement) override {
    win32::apply_placement(hwnd_, placement);
  }
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_always_on_top(bool on_top) override;
  Status set_title(const std::string& title) override;
  Status eval_script(std::string script) override;

 protected:
  Status load_impl(const std::string& url) override;
  Status load_offline_page_impl() override;
  Status recreate_engine_impl() override;
  // WebView2 has a permission prompt of its own: requests reach the shell
  // through the rule alone (permission_requested with a kind), and its
  // "default" leaves them to WebView2. The shell never prompts here.
  Status show_permission_prompt_impl(const PermissionPrompt& /*prompt*/,
                                     std::function<void(PromptChoice)> /*answered*/) override {
    return Error{"WebView2 asks the user itself"};
  }
  void close_permission_prompt_impl() override {}
  void run_later_impl(std::chrono::milliseconds delay, std::function<void()> task) override;
  Status hide_impl() override;
  Status show_minimized_impl() override;
  Status run_script_impl(const std::string& script) override;
  void set_page_visible_impl(bool visible) override;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  Status create_native_window();
  Status create_web_view();

  Win32App& app_;
  HWND hwnd_ = nullptr;
  WebView2View view_;
  // Tasks for later by their timer's id; the timers go with the window.
  std::map<UINT_PTR, std::function<void()>> later_;
  UINT_PTR next_timer_id_ = 1;
};

MeetingWindow::~MeetingWindow() {
  // The engine first, while its parent window is still there.
  view_.close();
  if (hwnd_ != nullptr) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
}

Status MeetingWindow::open_impl() {
  if (spec().visible) {
    // The first showing follows how the program was started (a shortcut
    // set to "minimised", say).
    ::ShowWindow(hwnd_, SW_SHOWDEFAULT);
    ::UpdateWindow(hwnd_);
  }
  return create_web_view();
}

Status MeetingWindow::create_native_window() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  static const bool registered = [instance] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    // The application icon, shared: the system owns and frees it.
    window_class.hIcon = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                     ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), LR_SHARED));
    window_class.hIconSm = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                     ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return ::RegisterClassExW(&window_class) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered) return Error{"cannot register the window class"};

  // The window's description (`WindowSpec`) gives sizes in 96-DPI pixels.
  // The process is per-monitor DPI aware (Win32App::start), so they are
  // scaled to the primary monitor here: 460 x 780 become 690 x 1170
  // physical pixels on a monitor at 150 %, then fitted to its work area.
  // https://learn.microsoft.com/windows/win32/hidpi/high-dpi-desktop-application-development-on-windows
  const UINT dpi = primary_monitor_dpi();
  SIZE size = outer_size(spec().width, spec().height, dpi);
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (spec().centered) {
    // The primary monitor is the one holding the origin.
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) {
      const RECT& work = info.rcWork;
      const double scale = dpi / 96.0;
      const auto scaled = [scale](double v) { return static_cast<std::uint32_t>(v * scale + 0.5); };
      const Size client{scaled(spec().width), scaled(spec().height)};
      const Size frame{static_cast<std::uint32_t>(size.cx) - client.width,
                       static_cast<std::uint32_t>(size.cy) - client.height};
      const window_state::FirstPlacement first = window_state::first_placement(
          client, Size{scaled(spec().min_width), scaled(spec().min_height)}, frame,
          MonitorRect{work.left, work.top, static_cast<std::uint32_t>(work.right - work.left),
                      static_cast<std::uint32_t>(work.bottom - work.top)});
      x = first.outer.x;
      y = first.outer.y;
      size = SIZE{static_cast<LONG>(first.client.width + frame.width),
                  static_cast<LONG>(first.client.height + frame.height)};
    }
  }
  const std::wstring title = widen(spec().title);
  hwnd_ = ::CreateWindowExW(kExStyle, kWindowClass, title.c_str(), kStyle, x, y, size.cx, size.cy,
                            nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) {
    return Error{"cannot create the window: " + system_error_text(::GetLastError())};
  }
  return {};
}

Status MeetingWindow::create_web_view() {
  return view_.create(hwnd_, spec().init_script, spec().start_url, [this] { page_view_created(); });
}

Status MeetingWindow::forget_permission_answers_impl() { return view_.forget_permission_answers(); }

Status MeetingWindow::load_impl(const std::string& url) { return view_.navigate(url); }

Status MeetingWindow::load_offline_page_impl() {
  // Shown as an about:blank document, which the bridge's host guard leaves
  // alone; its "Повторить" leads back.
  const std::string_view page = app_.context().offline_page;
  if (page.empty()) return Error{"no offline page"};
  return view_.navigate_to_string(page);
}

Status MeetingWindow::recreate_engine_impl() {
  // The browser process is gone and every object of it with it: a new
  // environment and controller, the bridge, the handlers, the start page.
  view_.close();
  return create_web_view();
}

LRESULT CALLBACK MeetingWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<MeetingWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<MeetingWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT MeetingWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      const SIZE minimum = outer_size(spec().min_width, spec().min_height, window_dpi(hwnd_));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale, or the scale changed: Windows
      // suggests the rectangle that keeps the window's look.
      // https://learn.microsoft.com/windows/win32/hidpi/wm-dpichanged
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (wparam != SIZE_MINIMIZED) view_.fit(hwnd_);
      // The web view, a child window, hears nothing of its parent being
      // minimised or restored.
      // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#put_isvisible
      if (wparam == SIZE_MINIMIZED) {
        window_hidden();
      } else if (wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED) {
        window_shown();
      }
      resized();
      break;
    case WM_WINDOWPOSCHANGED: {
      // Sent once the window has been shown or hidden (ShowWindow), unlike
      // WM_SHOWWINDOW, which comes before. Passed on, so that WM_SIZE and
      // WM_MOVE still follow.
      const auto* position = reinterpret_cast<const WINDOWPOS*>(lparam);
      if ((position->flags & SWP_HIDEWINDOW) != 0) window_hidden();
      if ((position->flags & SWP_SHOWWINDOW) != 0) window_shown();
      break;
    }
    case WM_MOVE:
      moved();
      view_.parent_moved();
      break;
    case WM_SETFOCUS:
      // The keyboard belongs to the page, not to the empty frame around it.
      view_.take_focus();
      return 0;
    case WM_CLOSE:
      // Windows live until the application exits: a close nobody keeps
      // still only hides.
      if (!close_requested()) ::ShowWindow(hwnd_, SW_HIDE);
      return 0;
    case WM_TIMER: {
      // One-shot: the timer repeats until killed.
      ::KillTimer(hwnd_, wparam);
      const auto it = later_.find(wparam);
      if (it == later_.end()) break;
      auto task = std::move(it->second);
      later_.erase(it);
      task();
      return 0;
    }
    case WM_POWERBROADCAST:
      // Back from sleep: the network it lost may be back too. Windows sends
      // PBT_APMRESUMEAUTOMATIC at every resume (PBT_APMRESUMESUSPEND only
      // follows when a user woke it), so this one is taken, once.
      // https://learn.microsoft.com/windows/win32/power/pbt-apmresumeautomatic
      if (wparam == PBT_APMRESUMEAUTOMATIC) network_may_be_back();
      return TRUE;
    case WM_ENDSESSION:
      // Logging off ends the process right after this message, before the
      // loop could return.
      if (wparam) app_.session_ending();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wparam, lparam);
}

Status MeetingWindow::show() {
  ::ShowWindow(hwnd_, SW_SHOW);
  return {};
}

Status MeetingWindow::hide_impl() {
  ::ShowWindow(hwnd_, SW_HIDE);
  return {};
}

Status MeetingWindow::show_minimized_impl() {
  ::ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
  return {};
}

Status MeetingWindow::unminimize() {
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  return {};
}

Status MeetingWindow::set_focus() {
  // Windows lets a process take the foreground only in some situations
  // (it received the last input, or was allowed by the process that did).
  // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-setforegroundwindow
  if (!::SetForegroundWindow(hwnd_)) return Error{"Windows kept the window in the background"};
  return {};
}

Status MeetingWindow::set_always_on_top(bool on_top) {
  if (!::SetWindowPos(hwnd_, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                      SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) {
    return Error{"cannot change the window's z-order: " + system_error_text(::GetLastError())};
  }
  return {};
}

Status MeetingWindow::set_title(const std::string& title) {
  const std::wstring text = widen(title);
  if (!::SetWindowTextW(hwnd_, text.c_str())) {
    return Error{"cannot set the window title: " + system_error_text(::GetLastError())};
  }
  return {};
}

Status MeetingWindow::eval_script(std::string script) {
  // Queued behind the current message: the app's queue keeps the order in
  // which scripts were handed over.
  return app_.post([this, script = std::move(script)] { run_page_script(script); });
}

Status MeetingWindow::run_script_impl(const std::string& script) {
  return view_.execute_script(script);
}

void MeetingWindow::set_page_visible_impl(bool visible) { view_.set_visible(visible); }

void MeetingWindow::run_later_impl(std::chrono::milliseconds delay, std::function<void()> task) {
  const UINT_PTR id = next_timer_id_++;
  const auto ms = static_cast<UINT>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
  if (::SetTimer(hwnd_, id, ms, nullptr) == 0) return;
  later_.emplace(id, std::move(task));
}

}  // namespace

Result<std::unique_ptr<WindowBase>> create_win32_window(Win32App& app, WindowSpec spec) {
  auto window = std::make_unique<MeetingWindow>(app, std::move(spec));
  if (auto created = window->create(); !created) return Error{created.error()};
  return std::unique_ptr<WindowBase>(std::move(window));
}

}  // namespace k7m::shell::win32
