#include "shell/win32/webview2_view.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/atomic_file.h"
#include "shell/log.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/win32_app.h"
#include "shell/win32/win32_runtime_notice.h"
#include "shell/win32/win32_text.h"
#include "shell/win32/win32_window_state.h"

namespace k7m::shell::win32 {
namespace {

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

}  // namespace

Status WebView2View::create(HWND parent, const std::string& init_script,
                            const std::string& start_url, const std::function<void()>& created) {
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
    if (runtime_missing) tell_user_webview2_is_missing(app_.context().local_name);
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
  HRESULT hr = environment_->lpVtbl->CreateCoreWebView2Controller(environment_.get(), parent,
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
  fit(parent);
  created();

  if (auto attached = lock_down_and_subscribe(); !attached) {
    // Half set up (its page's channels possibly open, or deaf to the rule):
    // no later load may reach it.
    controller_->lpVtbl->Close(controller_.get());
    web_view_.reset();
    controller_.reset();
    return attached;
  }

  // Navigate only once the bridge is registered, so that the first
  // document already runs it.
  if (!init_script.empty()) {
    auto registered = std::make_shared<Completion<void>>();
    auto on_registered =
        Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                LPCWSTR>::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               [registered](HRESULT result, LPCWSTR) {
                                 registered->result = result;
                                 registered->done = true;
                                 return S_OK;
                               });
    const std::wstring script = widen(init_script);
    hr = web_view_->lpVtbl->AddScriptToExecuteOnDocumentCreated(web_view_.get(), script.c_str(),
                                                                on_registered.get());
    if (FAILED(hr)) return Error{"cannot register the page bridge script: " + hresult_text(hr)};
    if (auto waited = await(app_, *registered, "cannot register the page bridge script"); !waited) {
      return waited;
    }
  }

  const std::wstring url = widen(start_url);
  hr = web_view_->lpVtbl->Navigate(web_view_.get(), url.c_str());
  if (FAILED(hr)) return Error{"cannot load " + start_url + ": " + hresult_text(hr)};
  return {};
}

Status WebView2View::lock_down_and_subscribe() {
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
Status WebView2View::forget_permission_answers() {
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

void WebView2View::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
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
  (void)app_.post([&window = window_, f = *failure] { window.engine_failed(f); });
}

void WebView2View::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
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
  if (!window_.navigation_starting(url)) {
    refuse_navigation(args, "the navigation rule refused it");
    return;
  }
  UINT64 id = 0;
  if (SUCCEEDED(args->lpVtbl->get_NavigationId(args, &id))) {
    navigation_id_ = id;
    navigation_url_ = url;
  }
}

void WebView2View::refuse_navigation(ICoreWebView2NavigationStartingEventArgs* args,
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

void WebView2View::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = TRUE;
  UINT64 id = 0;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (FAILED(args->lpVtbl->get_IsSuccess(args, &success))) return;
  if (FAILED(args->lpVtbl->get_NavigationId(args, &id)) || id != navigation_id_) return;
  // A server's 5xx page may come as a success or as a failure; either way
  // the service is not there for now.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationcompletedeventargs
  if (const int http = http_status(args); http >= 500) {
    window_.load_failed(navigation_url_, LoadFailure::ServerError, "HTTP " + std::to_string(http));
    return;
  }
  if (success) {
    window_.load_succeeded(navigation_url_);
    return;
  }
  if (FAILED(args->lpVtbl->get_WebErrorStatus(args, &status))) return;
  window_.load_failed(navigation_url_, load_failure(status),
                      "web error status " + std::to_string(static_cast<int>(status)));
}

Status WebView2View::navigate(const std::string& url) {
  if (!web_view_) return Error{"the web view is gone"};
  const std::wstring wide = widen(url);
  const HRESULT hr = web_view_->lpVtbl->Navigate(web_view_.get(), wide.c_str());
  if (FAILED(hr)) return Error{"cannot load " + url + ": " + hresult_text(hr)};
  return {};
}

Status WebView2View::navigate_to_string(std::string_view html) {
  if (!web_view_) return Error{"the web view is gone"};
  const std::wstring wide = widen(html);
  const HRESULT hr = web_view_->lpVtbl->NavigateToString(web_view_.get(), wide.c_str());
  if (FAILED(hr)) return Error{"cannot show the offline page: " + hresult_text(hr)};
  return {};
}

Status WebView2View::execute_script(const std::string& script) {
  if (!web_view_) return Error{"the web view is not ready"};
  const std::wstring text = widen(script);
  auto ignore = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
  const HRESULT hr = web_view_->lpVtbl->ExecuteScript(web_view_.get(), text.c_str(), ignore.get());
  if (FAILED(hr)) return Error{"cannot run the script: " + hresult_text(hr)};
  return {};
}

void WebView2View::close() {
  if (controller_) controller_->lpVtbl->Close(controller_.get());
  web_view_.reset();
  controller_.reset();
  environment_.reset();
}

void WebView2View::on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  if (FAILED(args->lpVtbl->get_PermissionKind(args, &kind))) return;
  // The asking page's URL, which may be a frame's.
  std::string url = SUCCEEDED(args->lpVtbl->get_Uri(args, &raw)) ? take_string(raw) : std::string();
  switch (window_.permission_requested(permission_kind(kind), url)) {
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

void WebView2View::on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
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
  window_.new_window_requested(url, user_initiated != FALSE);
}

void WebView2View::on_document_title_changed(ICoreWebView2* sender) {
  LPWSTR raw = nullptr;
  if (FAILED(sender->lpVtbl->get_DocumentTitle(sender, &raw))) return;
  // The page's URL is the latest navigation the rule let through.
  window_.title_changed(take_string(raw), {navigation_url_});
}

void WebView2View::fit(HWND parent) {
  if (!controller_) return;
  RECT client{};
  if (!::GetClientRect(parent, &client)) return;
  controller_->lpVtbl->put_Bounds(controller_.get(), client);
}

void WebView2View::set_visible(bool visible) {
  // A hidden or minimised parent does not hide the web view: it goes on
  // drawing and running the page at full rate until told. Not visible, the
  // page is throttled as a background tab, its media untouched.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#put_isvisible
  if (controller_) controller_->lpVtbl->put_IsVisible(controller_.get(), visible ? TRUE : FALSE);
}

void WebView2View::parent_moved() {
  // Keeps the web view's own pop-ups (select lists, tooltips) in place.
  if (controller_) controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_.get());
}

void WebView2View::take_focus() {
  if (controller_) {
    controller_->lpVtbl->MoveFocus(controller_.get(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

}  // namespace k7m::shell::win32
