// What every backend's window shares: its label and listeners, the close
// rule, the placement reports, and the page's life in the web view (the
// navigation rule with the shell's own loads, the offline page, new-window
// requests, recovery from a lost engine, the permission prompt for an engine
// without one). A backend turns native events into the calls below and
// implements the *_impl hooks; it decides nothing.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/common/permission_prompts.h"
#include "shell/common/placement_store.h"
#include "shell/common/proxy_logins.h"
#include "shell/shell.h"

namespace k7m::shell {

class AppBase;

// How a top-level load failed, as far as the decisions here care. All but
// Other mean that the service is out of reach for now.
enum class LoadFailure {
  Network,      // no network, no name, refused or reset, timed out, the network changed
  Certificate,  // the TLS handshake failed, or the certificate is not the service's
                // (a captive portal or an interceptor in the way): never accepted
  ServerError,  // the service answered 5xx: down, or on its way back
  Other,        // cancelled, or the service's own answer (4xx): the page's business
};

// What the web engine lost.
enum class EngineFailure {
  PageProcessGone,    // the page's (renderer) process ended or was killed
  PageUnresponsive,   // the page's process hangs
  EngineGone,         // the engine's own (browser) process ended: the view is dead
};

class WindowBase : public Window, public PlacedWindow, private PermissionPrompts::Platform {
 public:
  const std::string& label() const final { return spec_.label; }
  App& app() final;
  void on_window_event(std::function<void(App&, WindowEvent&)> listener) final;
  // Into the tray; where the desktop has no tray to come back from, to the
  // task bar instead, so the user is never left without a way back.
  Status hide() final;
  // The tray the window hides into went away: a window hidden in it comes
  // to the task bar, minimised and without the focus. One that opened
  // hidden gives a late tray its grace first.
  void tray_host_gone();
  // A tray came (back): a window that is in the task bar only for want of
  // one goes into it; one the user brought into view or minimised stays.
  void tray_host_came();

  // ---- raw events from the backend, on the main thread ----

  // The user asked to close the window. The placement is noted and the
  // listeners are asked; true when one of them kept the window as it is.
  // Otherwise the backend hides it: windows live until the application
  // exits, and a close nobody keeps still only hides.
  bool close_requested();
  // The window's place is written shortly after a move or resize ends, not
  // only at quit: a process killed with the session, a crash or a power cut
  // would otherwise lose it.
  void moved();
  void resized();

  // Before a top-level navigation of the page starts, each redirect step
  // included; false cancels it. The shell's own offline page passes when
  // the shell itself loads it, and only then.
  bool navigation_starting(const std::string& url);
  // The engine showed a top-level document without asking first (Qt does
  // this for about:blank). True when the navigation rule refuses it, and the
  // backend is to go back to the page before.
  bool committed_without_asking(const std::string& url);
  // A top-level load failed; `detail` is the engine's word for it, for the
  // log. A service out of reach gets the offline page, and is tried again
  // by itself until a load of it succeeds.
  void load_failed(const std::string& url, LoadFailure failure, const std::string& detail = {});
  // A top-level load finished with the page in place.
  void load_succeeded(const std::string& url);
  // The system says the service may be reachable again (it woke from sleep,
  // or its network changed): a service out of reach is tried again at once.
  // A page that is loaded is left alone.
  void network_may_be_back();
  // The page asked for a new window (target=_blank, window.open). A
  // one-window client has nowhere to put one: web links the user clicked go
  // to the default browser, everything else is dropped.
  void new_window_requested(const std::string& url, bool user_initiated);
  // The document's title as the engine reports it, with the forms of the
  // page's URL the engine may show instead. Engines stand the URL in for a
  // page without a title (Chromium's WebContents::GetTitle, which Qt
  // WebEngine and WebView2 both report); the page's own title is then empty.
  void title_changed(const std::string& title,
                     std::initializer_list<std::string_view> page_url_forms = {});

  // A permission request, for an engine that asks the user itself
  // (WebView2): the window's rule answers, and "default" leaves the
  // request to the engine's own handling.
  PermissionAnswer permission_requested(PermissionKind kind, const std::string& url);
  // A permission request, for an engine without a prompt of its own (Qt
  // WebEngine): what the rule leaves to "default" the shell asks the user
  // about, in the window's own prompt. `reply` gets the outcome exactly
  // once, possibly before this returns, possibly much later.
  void permission_requested(const PermissionRequest& request, std::function<void(bool)> reply);
  // A proxy asks for a login (HTTP 407) for a request of the page, and the
  // engine waits for the answer: the one given before for that proxy, or
  // the user's, asked in the window's own prompt. Nothing: the request goes
  // without (the engine cancels it).
  std::optional<ProxyLogin> proxy_login_requested(const std::string& proxy_host);
  // The engine dropped the asker's requests of this kind on its own.
  void permission_request_withdrawn(const std::string& asker_url, PermissionKind kind);
  // The window came into the user's view (shown, un-minimised), or left it
  // (hidden to the tray, minimised). The page is told the same: a page out
  // of view draws nothing and its timers are throttled, as in a background
  // tab. It is never frozen or suspended, since a call in it goes on.
  void window_shown();
  void window_hidden();
  // The user clicked a desktop notification of the page: the window comes
  // forward as the program's own "show" does.
  void notification_clicked();
  // The meeting page comes back after the engine lost it, so that a client
  // that runs all day never sits on a dead window: at once a few times a
  // minute, then once the minute is over. The call the page showed is gone
  // with it, and the title says so at once. A page that hangs is given
  // 10 s: reloaded only if the engine still reports it hung then.
  void engine_failed(EngineFailure failure);

  // ---- for the application ----

  // Native creation done and placement applied: show (when the window's
  // description, `WindowSpec::visible`, says so) and start loading the
  // start URL.
  virtual Status open_impl() = 0;
  // After open_impl: a window opened hidden while no tray is there waits
  // the grace for one.
  void opened();
  // The answers an engine with a prompt of its own keeps (in its profile)
  // are forgotten; an engine that keeps none has nothing to do.
  virtual Status forget_permission_answers_impl() = 0;

 protected:
  // `offline_page_url`: the URL under which the shell's offline page loads,
  // as navigation_starting() will see it; only that URL passes as the
  // shell's own load.
  WindowBase(AppBase& app, WindowSpec spec, std::string offline_page_url);

  const WindowSpec& spec() const { return spec_; }
  AppBase& shell_app() { return app_; }

  // A top-level load of `url` in the page.
  virtual Status load_impl(const std::string& url) = 0;
  // Shows the embedded offline page.
  virtual Status load_offline_page_impl() = 0;
  // Throws the dead web view away and builds a new one, loading the start URL.
  // It may run events before it returns (WebView2's engine starts in a
  // nested message loop); page commands arriving then are dropped.
  virtual Status recreate_engine_impl() = 0;
  // Shows the permission prompt over the window, without taking the focus
  // and without blocking the page; `answered` once with the user's choice.
  // A window that never prompts keeps this default, which refuses.
  virtual Status show_permission_prompt_impl(const PermissionPrompt& prompt,
                                             std::function<void(PromptChoice)> answered);
  // Takes the prompt away without an answer.
  virtual void close_permission_prompt_impl() {}
  // Shows the proxy's login prompt over the window and returns once the
  // user has answered it (the engine waits): nothing when cancelled. A
  // window whose engine asks by itself keeps this default.
  virtual std::optional<ProxyLogin> ask_proxy_login_impl(const ProxyLoginPrompt& /*prompt*/) {
    return std::nullopt;
  }
  virtual Status hide_impl() = 0;
  // Minimised to the task bar, without taking the focus.
  virtual Status show_minimized_impl() = 0;
  // Runs `task` once on the main thread after `delay`, unless the window
  // is gone by then.
  virtual void run_later_impl(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Evaluates a script in the page, on the main thread.
  virtual Status run_script_impl(const std::string& script) = 0;
  // A number in [0, 1), to spread the tries of many clients over time.
  virtual double random_fraction_impl();
  // The clock the recovery cap counts its minute on, the one run_later_impl's
  // delays run on.
  virtual std::chrono::steady_clock::time_point now_impl();
  // The top-level document is being replaced; what the backend keeps of
  // the page (its desktop notifications, say) goes with it.
  virtual void page_replaced_impl() {}
  // Tells the engine whether the page is in the user's view, which decides
  // whether it draws frames and how much its timers run. Never freezes it.
  virtual void set_page_visible_impl(bool visible) = 0;

  // The engine's view of the page was built anew and takes itself for
  // visible until told otherwise.
  void page_view_created();

  // For a backend's eval_script, once the script has reached the main
  // thread: a page that is gone cannot run it, and brings the start page
  // back instead, so that the menu's reload works on a dead window too.
  void run_page_script(const std::string& script);

 private:
  void show_offline_page();
  // The top-level document goes: its open questions go with it.
  void page_replaced();
  // The page is lost to the user (gone, or hung past the wait).
  void lose_page();
  // Loads the start page again after a loss. Where `capped`, the cap on
  // automatic recoveries may put it off until the minute is over.
  void recover(EngineFailure failure, bool capped);
  // One load for when the recovery cap allows one again.
  void schedule_recovery();
  // The engine reported the page hung: it is reloaded only while the hang
  // persists, and never once the page has come back meanwhile.
  void page_hangs();
  void schedule_hang_check();
  // The page showed life (a new document, a title change): no hang to wait on.
  void end_hang_watch();
  void set_page_visible(bool visible);
  // To the task bar, minimised, because there is no tray to hide in.
  void minimize_for_want_of_tray();
  // Restarts the wait for the end of a move or resize, then writes.
  void save_placement_soon();
  // The next try at a service out of reach, after the backoff.
  void schedule_retry();
  void retry();
  void service_back();

  // PermissionPrompts::Platform
  bool window_visible() override;
  Status show_prompt(const PermissionPrompt& prompt,
                     std::function<void(PromptChoice)> answered) override;
  void close_prompt() override;

  AppBase& app_;
  WindowSpec spec_;
  std::string offline_page_url_;
  std::vector<std::function<void(App&, WindowEvent&)>> listeners_;
  bool own_load_pending_ = false;
  // The latest top-level URL the navigation rule let through.
  std::string last_allowed_url_;
  // When the engine was lately recovered, to give up on an engine that dies
  // on every load instead of reloading it in a tight loop.
  std::deque<std::chrono::steady_clock::time_point> recoveries_;
  // The page's process is gone and nothing has loaded since.
  bool page_gone_ = false;
  EngineFailure gone_because_ = EngineFailure::PageProcessGone;
  // A recovery is under way; the engine's rebuild may run events meanwhile.
  bool recovering_ = false;
  bool recovery_scheduled_ = false;
  // A hang being watched: the checks still to come, the engine's reports
  // since the last one, and which watch a pending check belongs to.
  int hang_checks_left_ = 0;
  int hang_reports_ = 0;
  unsigned hang_watch_ = 0;
  PermissionPrompts prompts_;
  // For the run: the window lives as long as the program.
  ProxyLogins proxy_logins_;
  // What the engine was last told, so that repeated reports cost nothing;
  // empty before the first.
  std::optional<bool> page_visible_;
  // Minimised by the shell because no tray was there, and neither shown nor
  // restored by the user since: the one state a tray's coming undoes.
  bool minimized_for_want_of_tray_ = false;
  // Opened hidden without a tray, and the grace for one not over yet.
  bool awaiting_tray_ = false;
  // Counts moves and resizes: a wait finds whether another came after it.
  unsigned placement_changes_ = 0;
  // The service was out of reach at the latest load, and nothing of it has
  // loaded since: the page the user sees is the offline page (or the
  // engine's, for a moment, at a try), and the title is the idle one.
  bool out_of_reach_ = false;
  std::string retry_url_;
  // Tries that failed since the service went out of reach: the backoff.
  int retries_ = 0;
  // Which scheduled try is still wanted; an older one finds nothing to do.
  unsigned retry_generation_ = 0;
  // The page's latest title while it was held back, for when it loads.
  std::optional<std::string> held_title_;
};

}  // namespace k7m::shell
