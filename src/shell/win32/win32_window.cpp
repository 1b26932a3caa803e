// WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_sdk.h"

#include "shell/win32/win32_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/atomic_file.h"
#include "shell/common/browser.h"
#include "shell/log.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_app.h"
#include "shell/win32/win32_icon.h"
#include "shell/win32/win32_runtime_notice.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/win32_window_state.h"

namespace k7m::shell::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"K7MVoiceWindow";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;
// The URL under which NavigateToString's document starts its navigation.
constexpr char kOfflinePageUrl[] = "about:blank";

// An owned COM reference to one of the declared interfaces.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already holds.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref share(T* p) {
    if (p != nullptr) p->lpVtbl->AddRef(p);
    return adopt(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->lpVtbl->Release(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A handler object for one of the declared handler interfaces, calling a
// std::function. The object the runtime sees is `object_.iface`; its first
// member is the vtable pointer, as COM requires.
template <class Interface, class... Args>
class Handler {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // A new handler holding one reference, which the Ref owns.
  static Ref<Interface> make(const GUID& iid, Function function) {
    auto* handler = new Handler(iid, std::move(function));
    return Ref<Interface>::adopt(&handler->object_.iface);
  }

 private:
  struct Object {
    Interface iface;
    Handler* owner;
  };

  Handler(const GUID& iid, Function function)
      : object_{Interface{&kVtbl}, this}, iid_(iid), function_(std::move(function)) {}

  static Handler* of(Interface* self) { return reinterpret_cast<Object*>(self)->owner; }

  static HRESULT STDMETHODCALLTYPE query(Interface* self, REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == of(self)->iid_) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Interface* self) { return ++of(self)->refs_; }
  static ULONG STDMETHODCALLTYPE release(Interface* self) {
    Handler* handler = of(self);
    const ULONG left = --handler->refs_;
    if (left == 0) delete handler;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Interface* self, Args... args) {
    return of(self)->function_(args...);
  }

  static constexpr typename std::remove_pointer_t<decltype(Interface::lpVtbl)> kVtbl{
      &query, &add_ref, &release, &invoke};

  Object object_;
  GUID iid_;
  Function function_;
  std::atomic<ULONG> refs_{1};
};

// A string the web view allocated, freed with CoTaskMemFree.
std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = narrow(text);
  ::CoTaskMemFree(text);
  return out;
}

PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return PermissionKind::Microphone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return PermissionKind::Camera;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return PermissionKind::Geolocation;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return PermissionKind::Notifications;
    case COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS:
      return PermissionKind::OtherSensors;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return PermissionKind::ClipboardRead;
    case COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS:
      return PermissionKind::MultipleAutomaticDownloads;
    case COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE:
      return PermissionKind::FileReadWrite;
    case COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY:
      return PermissionKind::Autoplay;
    case COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS:
      return PermissionKind::LocalFonts;
    case COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES:
      return PermissionKind::MidiSysex;
    case COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT:
      return PermissionKind::WindowManagement;
    default:
      return PermissionKind::Other;
  }
}

// How a top-level load failed, from WebView2's error status.
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#corewebview2_web_error_status
LoadFailure load_failure(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return LoadFailure::Network;
    // The engine refuses such a certificate by default (the page's
    // ServerCertificateErrorDetected is not handled, so never accepted).
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return LoadFailure::Certificate;
    default:
      return LoadFailure::Other;
  }
}

// The HTTP status of the navigation's answer; 0 where the runtime does not
// tell it (before 1.0.1054) or nothing answered.
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationcompletedeventargs2
int http_status(ICoreWebView2NavigationCompletedEventArgs* args) {
  ICoreWebView2NavigationCompletedEventArgs2* args2 = nullptr;
  if (FAILED(args->lpVtbl->QueryInterface(args, IID_ICoreWebView2NavigationCompletedEventArgs2,
                                          reinterpret_cast<void**>(&args2))) ||
      args2 == nullptr) {
    return 0;
  }
  const auto held = Ref<ICoreWebView2NavigationCompletedEventArgs2>::adopt(args2);
  int status = 0;
  if (FAILED(held->lpVtbl->get_HttpStatusCode(held.get(), &status))) return 0;
  return status;
}

// The outer size of a window whose client area is `width` x `height`.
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

// `width` x `height` are 96-DPI pixels; the window's are physical ones at
// `dpi` (the process is per-monitor DPI aware).
SIZE outer_size(double width, double height, UINT dpi = 96) {
  const double scale = dpi / 96.0;
  RECT rect{0, 0, static_cast<LONG>(width * scale + 0.5), static_cast<LONG>(height * scale + 0.5)};
  ::AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// The outcome of one asynchronous WebView2 call, set by its completion
// handler. Shared with the handler, which may outlive the wait when an exit
// cuts it short.
template <class T>
struct Completion {
  bool done = false;
  HRESULT result = E_FAIL;
  Ref<T> value;
};

template <>
struct Completion<void> {
  bool done = false;
  HRESULT result = E_FAIL;
};

template <class Interface, class T>
Ref<Interface> completion_handler(const GUID& iid, std::shared_ptr<Completion<T>> completion) {
  return Handler<Interface, HRESULT, T*>::make(iid, [completion](HRESULT hr, T* created) {
    completion->result = hr;
    completion->value = Ref<T>::share(created);
    completion->done = true;
    return S_OK;
  });
}

// The arguments an event handler interface's Invoke takes after the sender.
template <class Interface>
struct EventArgsOf;
template <class Interface, class Args>
struct EventArgsOf<HRESULT(STDMETHODCALLTYPE*)(Interface*, ICoreWebView2*, Args*)> {
  using Type = Args;
};

// Subscribes `on_event` to one event of the web view: `add` is the
// interface's add_* entry. `on_event` sees only events that name their
// sender and, where the event has arguments of its own, carry them.
template <class HandlerInterface, class Add, class OnEvent>
Status subscribe(ICoreWebView2* view, Add ICoreWebView2Vtbl::*add, const GUID& iid,
                 const char* failure, OnEvent on_event) {
  using Args = typename EventArgsOf<decltype(HandlerInterface::lpVtbl->Invoke)>::Type;
  auto handler = Handler<HandlerInterface, ICoreWebView2*, Args*>::make(
      iid, [on_event = std::move(on_event)](ICoreWebView2* sender, Args* args) {
        if (sender != nullptr && (args != nullptr || std::is_same_v<Args, IUnknown>)) {
          on_event(sender, args);
        }
        return S_OK;
      });
  EventRegistrationToken token{};
  const HRESULT hr = (view->lpVtbl->*add)(view, handler.get(), &token);
  if (FAILED(hr)) return Error{std::string(failure) + ": " + hresult_text(hr)};
  return {};
}

// Dispatches messages until `completion` is done; its failure, or a missing
// result, as an error starting with `what`.
template <class T>
Status await(Win32App& app, const Completion<T>& completion, const char* what) {
  if (!app.wait_until([&completion] { return completion.done; })) {
    return Error{"the application is exiting"};
  }
  if (FAILED(completion.result))
    return Error{std::string(what) + ": " + hresult_text(completion.result)};
  if constexpr (!std::is_void_v<T>) {
    if (!completion.value) return Error{std::string(what) + ": no object came back"};
  }
  return {};
}

class MeetingWindow final : public WindowBase {
 public:
  // NavigateToString's document is an about:blank one ("The origin of the
  // new page is about:blank"), and only that URL is taken for the shell's
  // own load: a page navigation racing into the gap is checked as usual.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#navigatetostring
  MeetingWindow(Win32App& app, WindowSpec spec)
      : WindowBase(app, std::move(spec), kOfflinePageUrl), app_(app) {}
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
  Status attach_handlers();
  void fit_web_view();

  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  // Cancels a navigation that was not let through, for `why`.
  void refuse_navigation(ICoreWebView2NavigationStartingEventArgs* args, const std::string& why);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args);
  void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  void on_document_title_changed(ICoreWebView2* sender);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);

  Win32App& app_;
  HWND hwnd_ = nullptr;
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> web_view_;
  // The latest top-level navigation that was let through, to tell its
  // failure from that of one it replaced.
  UINT64 navigation_id_ = 0;
  std::string navigation_url_;
  // Tasks for later by their timer's id; the timers go with the window.
  std::map<UINT_PTR, std::function<void()>> later_;
  UINT_PTR next_timer_id_ = 1;
};

MeetingWindow::~MeetingWindow() {
  if (controller_) controller_->lpVtbl->Close(controller_.get());
  web_view_.reset();
  controller_.reset();
  environment_.reset();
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
  // The browser data (cookies, caches) belong to this machine: local, not
  // roaming, application data.
  auto local = local_app_data();
  if (!local) return Error{local.error()};
  const auto data_folder = local.value() / widen(app_.context().identifier) / L"EBWebView";
  if (auto made = create_private_directories(data_folder); !made) return made;

  // Environment, then controller: each is created asynchronously and
  // reported to a completion handler from this thread's message loop.
  auto environment = std::make_shared<Completion<ICoreWebView2Environment>>();
  auto on_environment =
      completion_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, environment);
  bool runtime_missing = false;
  if (auto started = start_webview2_environment(data_folder.wstring(), app_.browser_arguments(),
                                                on_environment.get(), runtime_missing);
      !started) {
    // A GUI program's standard error reaches nobody: say it where it is seen.
    if (runtime_missing) tell_user_webview2_is_missing();
    return started;
  }
  if (auto waited = await(app_, *environment, "cannot create the WebView2 environment"); !waited) {
    return waited;
  }
  environment_ = std::move(environment->value);

  auto controller = std::make_shared<Completion<ICoreWebView2Controller>>();
  auto on_controller =
      completion_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, controller);
  HRESULT hr = environment_->lpVtbl->CreateCoreWebView2Controller(environment_.get(), hwnd_,
                                                                  on_controller.get());
  if (FAILED(hr)) return Error{"cannot create the WebView2 controller: " + hresult_text(hr)};
  if (auto waited = await(app_, *controller, "cannot create the WebView2 controller"); !waited) {
    return waited;
  }
  controller_ = std::move(controller->value);

  ICoreWebView2* web_view = nullptr;
  hr = controller_->lpVtbl->get_CoreWebView2(controller_.get(), &web_view);
  if (FAILED(hr) || web_view == nullptr) {
    return Error{"the WebView2 controller has no web view: " + hresult_text(hr)};
  }
  web_view_ = Ref<ICoreWebView2>::adopt(web_view);
  fit_web_view();
  page_view_created();

  if (auto attached = attach_handlers(); !attached) {
    // Half set up (its page's channels possibly open, or deaf to the rule):
    // no later load may reach it.
    controller_->lpVtbl->Close(controller_.get());
    web_view_.reset();
    controller_.reset();
    return attached;
  }

  // Navigate only once the bridge is registered, so that the first
  // document already runs it.
  if (!spec().init_script.empty()) {
    auto registered = std::make_shared<Completion<void>>();
    auto on_registered =
        Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                LPCWSTR>::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               [registered](HRESULT result, LPCWSTR) {
                                 registered->result = result;
                                 registered->done = true;
                                 return S_OK;
                               });
    const std::wstring script = widen(spec().init_script);
    hr = web_view_->lpVtbl->AddScriptToExecuteOnDocumentCreated(web_view_.get(), script.c_str(),
                                                                on_registered.get());
    if (FAILED(hr)) return Error{"cannot register the page bridge script: " + hresult_text(hr)};
    if (auto waited = await(app_, *registered, "cannot register the page bridge script"); !waited) {
      return waited;
    }
  }

  const std::wstring url = widen(spec().start_url);
  hr = web_view_->lpVtbl->Navigate(web_view_.get(), url.c_str());
  if (FAILED(hr)) return Error{"cannot load " + spec().start_url + ": " + hresult_text(hr)};
  return {};
}

Status MeetingWindow::attach_handlers() {
  ICoreWebView2* view = web_view_.get();

  ICoreWebView2Settings* raw_settings = nullptr;
  HRESULT hr = view->lpVtbl->get_Settings(view, &raw_settings);
  if (FAILED(hr) || raw_settings == nullptr) {
    return Error{"cannot read the web view's settings: " + hresult_text(hr)};
  }
  auto settings = Ref<ICoreWebView2Settings>::adopt(raw_settings);
  // The page gets no channel into the program beyond its title: no web
  // messages, no host objects, and no developer tools to reach around that.
  // A web view that keeps one of them open never loads a page.
  const auto turned_off = [](HRESULT result, const char* what) -> Status {
    if (SUCCEEDED(result)) return {};
    return Error{std::string("cannot turn off ") + what + " in the web view: " +
                 hresult_text(result)};
  };
  ICoreWebView2Settings* set = settings.get();
  if (auto off = turned_off(set->lpVtbl->put_IsWebMessageEnabled(set, FALSE), "web messages");
      !off) {
    return off;
  }
  if (auto off = turned_off(set->lpVtbl->put_AreHostObjectsAllowed(set, FALSE), "host objects");
      !off) {
    return off;
  }
  if (auto off =
          turned_off(set->lpVtbl->put_AreDevToolsEnabled(set, FALSE), "the developer tools");
      !off) {
    return off;
  }

  // The handlers live as long as the web view holds them; the tokens are
  // never needed, since the handlers go with the web view.
  //
  // No BasicAuthenticationRequested handler: a proxy's (or a server's)
  // request for a login reaches it too, and where the host neither cancels
  // nor fills in a login, "WebView2 will show the default authentication
  // challenge dialog prompt to the user" -- the prompt the client wants.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2_10#add_basicauthenticationrequested
  using View = ICoreWebView2;
  if (auto s = subscribe<ICoreWebView2NavigationStartingEventHandler>(
          view, &ICoreWebView2Vtbl::add_NavigationStarting,
          IID_ICoreWebView2NavigationStartingEventHandler, "cannot watch navigations",
          [this](View*, ICoreWebView2NavigationStartingEventArgs* args) {
            on_navigation_starting(args);
          });
      !s) {
    return s;
  }
  if (auto s = subscribe<ICoreWebView2NavigationCompletedEventHandler>(
          view, &ICoreWebView2Vtbl::add_NavigationCompleted,
          IID_ICoreWebView2NavigationCompletedEventHandler, "cannot watch page loads",
          [this](View*, ICoreWebView2NavigationCompletedEventArgs* args) {
            on_navigation_completed(args);
          });
      !s) {
    return s;
  }
  if (auto s = subscribe<ICoreWebView2PermissionRequestedEventHandler>(
          view, &ICoreWebView2Vtbl::add_PermissionRequested,
          IID_ICoreWebView2PermissionRequestedEventHandler, "cannot answer permission requests",
          [this](View*, ICoreWebView2PermissionRequestedEventArgs* args) {
            on_permission_requested(args);
          });
      !s) {
    return s;
  }
  if (auto s = subscribe<ICoreWebView2DocumentTitleChangedEventHandler>(
          view, &ICoreWebView2Vtbl::add_DocumentTitleChanged,
          IID_ICoreWebView2DocumentTitleChangedEventHandler, "cannot watch the page title",
          [this](View* sender, IUnknown*) { on_document_title_changed(sender); });
      !s) {
    return s;
  }
  if (auto s = subscribe<ICoreWebView2NewWindowRequestedEventHandler>(
          view, &ICoreWebView2Vtbl::add_NewWindowRequested,
          IID_ICoreWebView2NewWindowRequestedEventHandler, "cannot watch new-window requests",
          [this](View*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            on_new_window_requested(args);
          });
      !s) {
    return s;
  }
  return subscribe<ICoreWebView2ProcessFailedEventHandler>(
      view, &ICoreWebView2Vtbl::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
      "cannot watch the web view's processes",
      [this](View*, ICoreWebView2ProcessFailedEventArgs* args) { on_process_failed(args); });
}

// WebView2's own prompt keeps the user's answers in the profile; the
// profile lists them and takes each back to its default (ask again).
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2profile4
Status MeetingWindow::forget_permission_answers_impl() {
  if (!web_view_) return Error{"the web view is not ready"};
  ICoreWebView2_13* view13 = nullptr;
  HRESULT hr = web_view_->lpVtbl->QueryInterface(web_view_.get(), IID_ICoreWebView2_13,
                                                 reinterpret_cast<void**>(&view13));
  if (FAILED(hr) || view13 == nullptr) {
    return Error{"this WebView2 runtime keeps its answers out of reach: " + hresult_text(hr)};
  }
  const auto view = Ref<ICoreWebView2_13>::adopt(view13);
  ICoreWebView2Profile* raw_profile = nullptr;
  hr = view->lpVtbl->get_Profile(view.get(), &raw_profile);
  if (FAILED(hr) || raw_profile == nullptr) {
    return Error{"the web view has no profile: " + hresult_text(hr)};
  }
  const auto profile = Ref<ICoreWebView2Profile>::adopt(raw_profile);
  ICoreWebView2Profile4* raw_profile4 = nullptr;
  hr = profile->lpVtbl->QueryInterface(profile.get(), IID_ICoreWebView2Profile4,
                                       reinterpret_cast<void**>(&raw_profile4));
  if (FAILED(hr) || raw_profile4 == nullptr) {
    return Error{"this WebView2 runtime keeps its answers out of reach: " + hresult_text(hr)};
  }
  auto profile4 =
      std::make_shared<Ref<ICoreWebView2Profile4>>(Ref<ICoreWebView2Profile4>::adopt(raw_profile4));
  // Both steps finish later; what fails then is written, as the caller has
  // returned by that time.
  const auto report = [](const std::string& what, HRESULT code) {
    log_line("cannot forget the permission answers: " + what + ": " + hresult_text(code));
  };
  auto listed = Handler<ICoreWebView2GetNonDefaultPermissionSettingsCompletedHandler, HRESULT,
                        ICoreWebView2PermissionSettingCollectionView*>::
      make(IID_ICoreWebView2GetNonDefaultPermissionSettingsCompletedHandler,
           [profile4, report](HRESULT result, ICoreWebView2PermissionSettingCollectionView* all) {
             if (FAILED(result) || all == nullptr) {
               report("the profile does not list them", result);
               return S_OK;
             }
             UINT32 count = 0;
             (void)all->lpVtbl->get_Count(all, &count);
             for (UINT32 i = 0; i < count; ++i) {
               ICoreWebView2PermissionSetting* raw_setting = nullptr;
               if (FAILED(all->lpVtbl->GetValueAtIndex(all, i, &raw_setting)) ||
                   raw_setting == nullptr) {
                 continue;
               }
               const auto setting = Ref<ICoreWebView2PermissionSetting>::adopt(raw_setting);
               COREWEBVIEW2_PERMISSION_KIND kind{};
               LPWSTR origin = nullptr;
               if (FAILED(setting->lpVtbl->get_PermissionKind(setting.get(), &kind)) ||
                   FAILED(setting->lpVtbl->get_PermissionOrigin(setting.get(), &origin))) {
                 continue;
               }
               const std::string shown_origin = take_string(origin);
               const std::wstring wide_origin = widen(shown_origin);
               auto reset = Handler<ICoreWebView2SetPermissionStateCompletedHandler, HRESULT>::make(
                   IID_ICoreWebView2SetPermissionStateCompletedHandler,
                   [report, shown_origin](HRESULT done) {
                     if (FAILED(done)) report("the answer for " + shown_origin + " stays", done);
                     return S_OK;
                   });
               const HRESULT asked = (*profile4)->lpVtbl->SetPermissionState(
                   profile4->get(), kind, wide_origin.c_str(), COREWEBVIEW2_PERMISSION_STATE_DEFAULT,
                   reset.get());
               if (FAILED(asked)) report("the answer for " + shown_origin + " stays", asked);
             }
             return S_OK;
           });
  hr = (*profile4)->lpVtbl->GetNonDefaultPermissionSettings(profile4->get(), listed.get());
  if (FAILED(hr)) return Error{"the profile does not list them: " + hresult_text(hr)};
  return {};
}

void MeetingWindow::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->lpVtbl->get_ProcessFailedKind(args, &kind))) return;
  // Frames' and helper processes' failures leave the page standing.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2processfailedeventargs
  std::optional<EngineFailure> failure;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    failure = EngineFailure::EngineGone;
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    failure = EngineFailure::PageProcessGone;
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    failure = EngineFailure::PageUnresponsive;
  }
  if (!failure) return;
  // Not from inside the web view's own event: the recovery closes it.
  (void)app_.post([this, f = *failure] { engine_failed(f); });
}

void MeetingWindow::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  // A navigation the rule cannot see is one it has not allowed.
  const HRESULT read = args->lpVtbl->get_Uri(args, &raw);
  if (FAILED(read)) {
    const std::string why = "its address cannot be read: " + hresult_text(read);
    log_line("refused a navigation: " + why);
    refuse_navigation(args, why);
    return;
  }
  const std::string url = take_string(raw);
  // Every top-level step goes through the rule, redirects included (each
  // raises NavigationStarting again); frames raise FrameNavigationStarting.
  if (!navigation_starting(url)) {
    refuse_navigation(args, "the navigation rule refused it");
    return;
  }
  UINT64 id = 0;
  if (SUCCEEDED(args->lpVtbl->get_NavigationId(args, &id))) {
    navigation_id_ = id;
    navigation_url_ = url;
  }
}

void MeetingWindow::refuse_navigation(ICoreWebView2NavigationStartingEventArgs* args,
                                      const std::string& why) {
  const HRESULT hr = args->lpVtbl->put_Cancel(args, TRUE);
  if (SUCCEEDED(hr)) return;
  // The engine would go ahead with it: everything under way is stopped.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#stop
  const HRESULT stopped = web_view_ ? web_view_->lpVtbl->Stop(web_view_.get()) : E_POINTER;
  const std::string outcome = SUCCEEDED(stopped) ? std::string("the page's loads are stopped")
                                                 : "nor stop it: " + hresult_text(stopped);
  log_line("cannot cancel a navigation (" + why + "): " + hresult_text(hr) + "; " + outcome);
}

void MeetingWindow::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = TRUE;
  UINT64 id = 0;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (FAILED(args->lpVtbl->get_IsSuccess(args, &success))) return;
  if (FAILED(args->lpVtbl->get_NavigationId(args, &id)) || id != navigation_id_) return;
  // A server's 5xx page may come as a success or as a failure; either way
  // the service is not there for now.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationcompletedeventargs
  if (const int http = http_status(args); http >= 500) {
    load_failed(navigation_url_, LoadFailure::ServerError, "HTTP " + std::to_string(http));
    return;
  }
  if (success) {
    load_succeeded(navigation_url_);
    return;
  }
  if (FAILED(args->lpVtbl->get_WebErrorStatus(args, &status))) return;
  load_failed(navigation_url_, load_failure(status),
              "web error status " + std::to_string(static_cast<int>(status)));
}

Status MeetingWindow::load_impl(const std::string& url) {
  if (!web_view_) return Error{"the web view is gone"};
  const std::wstring wide = widen(url);
  const HRESULT hr = web_view_->lpVtbl->Navigate(web_view_.get(), wide.c_str());
  if (FAILED(hr)) return Error{"cannot load " + url + ": " + hresult_text(hr)};
  return {};
}

Status MeetingWindow::load_offline_page_impl() {
  // NavigateToString shows the page as an about:blank document, which the
  // bridge's host guard leaves alone; its "Повторить" leads back.
  const std::string_view page = app_.context().offline_page;
  if (page.empty()) return Error{"no offline page"};
  if (!web_view_) return Error{"the web view is gone"};
  const std::wstring html = widen(page);
  const HRESULT hr = web_view_->lpVtbl->NavigateToString(web_view_.get(), html.c_str());
  if (FAILED(hr)) return Error{"cannot show the offline page: " + hresult_text(hr)};
  return {};
}

Status MeetingWindow::recreate_engine_impl() {
  // The browser process is gone and every object of it with it: a new
  // environment and controller, the bridge, the handlers, the start page.
  if (controller_) controller_->lpVtbl->Close(controller_.get());
  web_view_.reset();
  controller_.reset();
  environment_.reset();
  return create_web_view();
}

void MeetingWindow::on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  if (FAILED(args->lpVtbl->get_PermissionKind(args, &kind))) return;
  // The asking page's URL, which may be a frame's.
  std::string url = SUCCEEDED(args->lpVtbl->get_Uri(args, &raw)) ? take_string(raw) : std::string();
  switch (permission_requested(permission_kind(kind), url)) {
    case PermissionAnswer::Allow:
      args->lpVtbl->put_State(args, COREWEBVIEW2_PERMISSION_STATE_ALLOW);
      break;
    case PermissionAnswer::Deny:
      args->lpVtbl->put_State(args, COREWEBVIEW2_PERMISSION_STATE_DENY);
      break;
    case PermissionAnswer::Default:
      break;  // the web view's own handling
  }
}

void MeetingWindow::on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new window opens nothing, yet window.open() does not
  // return null: "the opened WindowProxy is for a testing window object and
  // no window loads", so the page gets a window object that leads nowhere.
  // What else happens is the shared decision.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2newwindowrequestedeventargs#put_handled
  args->lpVtbl->put_Handled(args, TRUE);
  LPWSTR raw = nullptr;
  if (FAILED(args->lpVtbl->get_Uri(args, &raw))) return;
  const std::string url = take_string(raw);
  BOOL user_initiated = FALSE;
  if (FAILED(args->lpVtbl->get_IsUserInitiated(args, &user_initiated))) user_initiated = FALSE;
  new_window_requested(url, user_initiated != FALSE);
}

void MeetingWindow::on_document_title_changed(ICoreWebView2* sender) {
  LPWSTR raw = nullptr;
  if (FAILED(sender->lpVtbl->get_DocumentTitle(sender, &raw))) return;
  // The page's URL is the latest navigation the rule let through.
  title_changed(take_string(raw), {navigation_url_});
}

void MeetingWindow::fit_web_view() {
  if (!controller_) return;
  RECT client{};
  if (!::GetClientRect(hwnd_, &client)) return;
  controller_->lpVtbl->put_Bounds(controller_.get(), client);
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
      if (wparam != SIZE_MINIMIZED) fit_web_view();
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
      // Keeps the web view's own pop-ups (select lists, tooltips) in place.
      if (controller_) controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_.get());
      break;
    case WM_SETFOCUS:
      // The keyboard belongs to the page, not to the empty frame around it.
      if (controller_) {
        controller_->lpVtbl->MoveFocus(controller_.get(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      }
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
  if (!web_view_) return Error{"the web view is not ready"};
  const std::wstring text = widen(script);
  auto ignore = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
  const HRESULT hr = web_view_->lpVtbl->ExecuteScript(web_view_.get(), text.c_str(), ignore.get());
  if (FAILED(hr)) return Error{"cannot run the script: " + hresult_text(hr)};
  return {};
}

void MeetingWindow::set_page_visible_impl(bool visible) {
  // A hidden or minimised parent does not hide the web view: it goes on
  // drawing and running the page at full rate until told. Not visible, the
  // page is throttled as a background tab, its media untouched.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#put_isvisible
  if (controller_) controller_->lpVtbl->put_IsVisible(controller_.get(), visible ? TRUE : FALSE);
}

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
