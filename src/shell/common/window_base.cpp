#include "shell/common/window_base.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "shell/common/app_base.h"
#include "shell/common/browser.h"
#include "shell/common/timing.h"
#include "shell/log.h"

namespace k7m::shell {
namespace {

// A few recoveries in a short while are a crash now and then; more are an
// engine that cannot hold the page, which the user's reload can still retry.
constexpr std::size_t kMaxRecoveries = 5;
constexpr std::chrono::minutes kRecoveryWindow{1};
// A hung page is reloaded only once it has hung this long: a short hang (a
// busy machine, a long script) must not drop a live call. The engine keeps
// reporting the hang while it lasts, so each period of the wait must bring a
// report of its own; one without means the page came back.
constexpr std::chrono::seconds kHangCheckPeriod{5};
constexpr int kHangChecks = 2;  // 10 s
// A drag or a resize reports many steps; the place is written once it has
// been still this long.
constexpr std::chrono::seconds kPlacementSaveDelay{1};
// A service out of reach is tried again after a few seconds, then ever less
// often, at least once a minute. Each wait is drawn between half its step
// and the whole, so that the clients that lost the service together (a
// network outage, a restart of the service) do not all come back in the
// same second.
constexpr std::chrono::milliseconds kFirstRetryStep{4000};
constexpr std::chrono::milliseconds kLongestRetryStep{60000};

std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

const char* failure_text(EngineFailure failure) {
  switch (failure) {
    case EngineFailure::PageProcessGone:
      return "the page's process ended";
    case EngineFailure::PageUnresponsive:
      return "the page stopped responding";
    case EngineFailure::EngineGone:
      return "the web engine ended";
  }
  return "the web engine failed";
}

const char* reach_failure_text(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::Network:
      return "no connection";
    case LoadFailure::Certificate:
      return "no trusted connection";
    case LoadFailure::ServerError:
      return "the service answered with an error";
    case LoadFailure::Other:
      break;
  }
  return "the load failed";
}

std::chrono::milliseconds retry_wait(int retries, double fraction) {
  std::chrono::milliseconds step = kFirstRetryStep;
  for (int i = 0; i < retries && step < kLongestRetryStep; ++i) step *= 2;
  step = std::min(step, kLongestRetryStep);
  fraction = std::clamp(fraction, 0.0, 1.0);
  return step / 2 + std::chrono::milliseconds(static_cast<std::int64_t>(
                        static_cast<double>((step / 2).count()) * fraction));
}

}  // namespace

WindowBase::WindowBase(AppBase& app, WindowSpec spec, std::string offline_page_url)
    : app_(app),
      spec_(std::move(spec)),
      offline_page_url_(std::move(offline_page_url)),
      prompts_(*this, app.permission_answers()) {}

App& WindowBase::app() { return app_; }

void WindowBase::on_window_event(std::function<void(App&, WindowEvent&)> listener) {
  listeners_.push_back(std::move(listener));
}

bool WindowBase::close_requested() {
  app_.placement().close_requested(label(), *this);
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  // A listener may add listeners; walk a copy.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) listener(app_, event);
  return event.close_prevented;
}

Status WindowBase::hide() {
  if (app_.tray_host_available()) return hide_impl();
  Status minimized = show_minimized_impl();
  // Set after the call: a backend may report the showing from inside it.
  if (minimized) minimized_for_want_of_tray_ = true;
  return minimized;
}

void WindowBase::opened() {
  if (spec_.visible || app_.tray_host_available()) return;
  awaiting_tray_ = true;
  run_later_impl(kTrayGrace, [this] {
    awaiting_tray_ = false;
    if (!app_.tray_host_available() && !live_placement().visible) minimize_for_want_of_tray();
  });
}

void WindowBase::tray_host_gone() {
  if (awaiting_tray_ || live_placement().visible) return;
  minimize_for_want_of_tray();
}

void WindowBase::tray_host_came() {
  if (!minimized_for_want_of_tray_) return;
  minimized_for_want_of_tray_ = false;
  const window_state::LiveWindow live = live_placement();
  if (live.visible && live.minimized) (void)hide_impl();
}

void WindowBase::minimize_for_want_of_tray() {
  log_line("no system tray on this desktop; the window stays in the task bar");
  if (show_minimized_impl()) minimized_for_want_of_tray_ = true;
}

void WindowBase::moved() {
  app_.placement().moved(label(), *this);
  save_placement_soon();
}

void WindowBase::resized() {
  app_.placement().resized(label(), *this);
  save_placement_soon();
}

void WindowBase::save_placement_soon() {
  if (app_.placement().file().empty()) return;  // nowhere to keep it
  run_later_impl(kPlacementSaveDelay, [this, change = ++placement_changes_] {
    if (change != placement_changes_) return;  // still moving
    (void)app_.placement().save_now(kStateSize | kStatePosition);
  });
}

bool WindowBase::navigation_starting(const std::string& url) {
  // Only the offline page's own URL is the shell's load: a page navigation
  // that comes first is checked, and the shell's load is still expected.
  if (own_load_pending_ && url == offline_page_url_) {
    own_load_pending_ = false;
    proxy_logins_.load_started();
    return true;
  }
  const bool allowed = spec_.on_navigation ? spec_.on_navigation(app_, url) : true;
  if (allowed) {
    proxy_logins_.load_started();
    last_allowed_url_ = url;
    page_gone_ = false;
    page_replaced();
  }
  return allowed;
}

bool WindowBase::committed_without_asking(const std::string& url) {
  page_replaced();
  if (!offline_page_url_.empty() && url == offline_page_url_) return false;
  return spec_.on_navigation && !spec_.on_navigation(app_, url);
}

void WindowBase::load_failed(const std::string& url, LoadFailure failure,
                             const std::string& detail) {
  // Only a page the rule let in, failing for want of the service, earns the
  // offline page: the engine's own failures and the service's answers (4xx)
  // stay with the engine. Its "Повторить" leads back.
  if (failure == LoadFailure::Other || !is_http_or_https(url)) return;
  if (without_fragment(url) != without_fragment(last_allowed_url_)) return;
  show_offline_page();
  retry_url_ = url;
  if (!out_of_reach_) {
    out_of_reach_ = true;
    retries_ = 0;
    held_title_.reset();
    log_printf("meeting service out of reach: %s%s%s%s; trying again by itself",
               reach_failure_text(failure), detail.empty() ? "" : " (", detail.c_str(),
               detail.empty() ? "" : ")");
    // The engine may have named its error page already (after the host):
    // there is no call to show, only the program.
    if (spec_.on_title_changed) spec_.on_title_changed(*this, spec_.title);
  }
  schedule_retry();
}

void WindowBase::load_succeeded(const std::string& url) {
  if (!out_of_reach_ || !is_http_or_https(url)) return;
  if (without_fragment(url) != without_fragment(last_allowed_url_)) return;
  service_back();
}

void WindowBase::service_back() {
  out_of_reach_ = false;
  retries_ = 0;
  ++retry_generation_;
  log_line("meeting service reachable again");
  // The page's own title, held back while it loaded.
  if (held_title_ && spec_.on_title_changed) spec_.on_title_changed(*this, *held_title_);
  held_title_.reset();
}

void WindowBase::network_may_be_back() {
  // A service that blinks under a loaded page is the page's business.
  if (!out_of_reach_) return;
  // The system's news is fresher than the backoff's guess.
  retries_ = 0;
  retry();
}

void WindowBase::schedule_retry() {
  const auto wait = retry_wait(retries_, random_fraction_impl());
  ++retries_;
  run_later_impl(wait, [this, generation = ++retry_generation_] {
    if (generation == retry_generation_ && out_of_reach_) retry();
  });
}

void WindowBase::retry() {
  // Whichever try comes first, the others find nothing left to do.
  ++retry_generation_;
  own_load_pending_ = false;
  if (Status loading = load_impl(retry_url_); !loading) schedule_retry();
}

double WindowBase::random_fraction_impl() {
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::chrono::steady_clock::time_point WindowBase::now_impl() {
  return std::chrono::steady_clock::now();
}

void WindowBase::show_offline_page() {
  page_replaced();
  own_load_pending_ = true;
  if (!load_offline_page_impl()) own_load_pending_ = false;
}

void WindowBase::new_window_requested(const std::string& url, bool user_initiated) {
  // As a browser's pop-up blocker: a page may not open the browser on its own.
  if (!user_initiated || !is_http_or_https(url)) return;
  open_in_browser(app_.url_opener(), url);
}

void WindowBase::title_changed(const std::string& title,
                               std::initializer_list<std::string_view> page_url_forms) {
  // A page whose title changes is running.
  end_hang_watch();
  const auto stands_in = [&title](std::string_view url) {
    if (url.empty()) return false;
    if (title == url) return true;
    // Shown without its "https://" as well.
    const auto marker = url.find("://");
    return marker != std::string_view::npos && title == url.substr(marker + 3);
  };
  bool stand_in = false;
  for (std::string_view url : page_url_forms) stand_in = stand_in || stands_in(url);
  std::string shown = stand_in ? std::string() : title;
  if (out_of_reach_) {
    // The engine's error page at a try is named after the host, and no
    // call runs on the offline page: the idle title stands until a page of
    // the service is in place.
    held_title_ = std::move(shown);
    shown = spec_.title;
  }
  if (spec_.on_title_changed) spec_.on_title_changed(*this, shown);
}

PermissionAnswer WindowBase::permission_requested(PermissionKind kind, const std::string& url) {
  if (!spec_.on_permission_request) return PermissionAnswer::Default;
  return spec_.on_permission_request(app_, kind, url);
}

void WindowBase::permission_requested(const PermissionRequest& request,
                                      std::function<void(bool)> reply) {
  prompts_.request(
      request,
      [this, &request](PermissionKind kind) {
        return permission_requested(kind, request.asker_url);
      },
      std::move(reply));
}

std::optional<ProxyLogin> WindowBase::proxy_login_requested(const std::string& proxy_host) {
  return proxy_logins_.login_for(proxy_host, [this](const std::string& host, bool refused) {
    return ask_proxy_login_impl(proxy_login_prompt(host, refused));
  });
}

void WindowBase::permission_request_withdrawn(const std::string& asker_url, PermissionKind kind) {
  prompts_.withdrawn(asker_url, kind);
}

void WindowBase::window_shown() {
  // The user took the window out of the task bar: it is theirs again.
  if (window_visible()) minimized_for_want_of_tray_ = false;
  // A backend may report the showing late, once the window is gone again:
  // the page follows where the window is now.
  set_page_visible(window_visible());
  prompts_.window_shown();
}

void WindowBase::window_hidden() {
  set_page_visible(false);
  prompts_.window_hidden();
}

void WindowBase::page_view_created() {
  page_visible_.reset();
  set_page_visible(window_visible());
}

void WindowBase::set_page_visible(bool visible) {
  if (page_visible_ == visible) return;
  page_visible_ = visible;
  set_page_visible_impl(visible);
}

void WindowBase::notification_clicked() {
  (void)show();
  (void)unminimize();
  (void)set_focus();
}

void WindowBase::page_replaced() {
  // A new document is no hung one.
  end_hang_watch();
  prompts_.page_replaced();
  page_replaced_impl();
}

void WindowBase::run_page_script(const std::string& script) {
  // The page the command was for is gone and its successor is being made:
  // the command goes with the old page, and a second rebuild must not start
  // inside the first (WebView2's waits in a nested message loop).
  if (recovering_) return;
  if (page_gone_) {
    // Whatever the command was for went with the page. The user asked for
    // something, which is no loop the cap has to break.
    recover(gone_because_, /*capped=*/false);
    return;
  }
  (void)run_script_impl(script);
}

Status WindowBase::show_permission_prompt_impl(const PermissionPrompt& /*prompt*/,
                                               std::function<void(PromptChoice)> /*answered*/) {
  return Error{"this window has no permission prompt"};
}

bool WindowBase::window_visible() {
  const window_state::LiveWindow live = live_placement();
  return live.visible && !live.minimized;
}

Status WindowBase::show_prompt(const PermissionPrompt& prompt,
                               std::function<void(PromptChoice)> answered) {
  return show_permission_prompt_impl(prompt, std::move(answered));
}

void WindowBase::close_prompt() { close_permission_prompt_impl(); }

void WindowBase::engine_failed(EngineFailure failure) {
  if (failure == EngineFailure::PageUnresponsive) {
    page_hangs();
    return;
  }
  page_gone_ = true;
  gone_because_ = failure;
  lose_page();
  recover(failure, /*capped=*/true);
}

void WindowBase::lose_page() {
  // Its open questions go, reloaded or not; and a call the title still
  // shows is over: a blank window must not claim an open microphone.
  page_replaced();
  title_changed(spec_.title);
}

void WindowBase::recover(EngineFailure failure, bool capped) {
  // One recovery at a time; a loss reported while it runs is taken up once
  // it is over.
  if (recovering_) return;
  const auto now = now_impl();
  while (!recoveries_.empty() && now - recoveries_.front() >= kRecoveryWindow) {
    recoveries_.pop_front();
  }
  if (capped && recoveries_.size() >= kMaxRecoveries) {
    // A hung page is reloaded only while it hangs; a gone one always comes back.
    if (!page_gone_) {
      log_printf("%s again; not reloading it any more this minute", failure_text(failure));
      return;
    }
    log_printf("%s again; loading the start page again when the minute is over",
               failure_text(failure));
    schedule_recovery();
    return;
  }
  recoveries_.push_back(now);
  own_load_pending_ = false;
  const bool was_gone = page_gone_;
  page_gone_ = false;
  recovering_ = true;
  const Status recovered = failure == EngineFailure::EngineGone ? recreate_engine_impl()
                                                                : load_impl(spec_.start_url);
  recovering_ = false;
  const bool lost_meanwhile = page_gone_;
  if (!recovered) page_gone_ = page_gone_ || was_gone;
  log_printf("%s; loading the start page again%s%s", failure_text(failure),
             recovered ? "" : ": ", recovered ? "" : recovered.error().c_str());
  // The new engine failed while it was being made.
  if (recovered && lost_meanwhile) recover(gone_because_, /*capped=*/true);
}

void WindowBase::schedule_recovery() {
  if (recovery_scheduled_) return;
  recovery_scheduled_ = true;
  const auto due = recoveries_.front() + kRecoveryWindow;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(due - now_impl(), std::chrono::steady_clock::duration::zero()));
  run_later_impl(wait, [this] {
    recovery_scheduled_ = false;
    // A reload of the user's, or the page itself, may have come first. The
    // minute the cap counts is over now.
    if (page_gone_) recover(gone_because_, /*capped=*/false);
  });
}

void WindowBase::page_hangs() {
  // WebView2 raises the report "every few seconds until the renderer
  // process has become responsive again".
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#corewebview2_process_failed_kind
  ++hang_reports_;
  if (hang_checks_left_ > 0) return;  // already watched
  hang_checks_left_ = kHangChecks;
  hang_reports_ = 0;
  schedule_hang_check();
}

void WindowBase::schedule_hang_check() {
  run_later_impl(kHangCheckPeriod, [this, watch = hang_watch_] {
    // The page showed life, or was replaced, since this check was set.
    if (watch != hang_watch_ || hang_checks_left_ == 0) return;
    if (hang_reports_ == 0) {
      // No report this period: the page is responsive again.
      end_hang_watch();
      return;
    }
    hang_reports_ = 0;
    if (--hang_checks_left_ > 0) {
      schedule_hang_check();
      return;
    }
    end_hang_watch();
    // Still hung after the whole wait: the page goes, and its call with it.
    lose_page();
    recover(EngineFailure::PageUnresponsive, /*capped=*/true);
  });
}

void WindowBase::end_hang_watch() {
  if (hang_checks_left_ == 0 && hang_reports_ == 0) return;
  ++hang_watch_;
  hang_checks_left_ = 0;
  hang_reports_ = 0;
}

}  // namespace k7m::shell
