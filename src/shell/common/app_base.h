// What every backend's application shares: the builder with its fixed steps,
// the six components (each registered one made by the backend, each missing
// one answering with an error), the window registry, the setup step that
// ends the program when it fails, and the way out. A backend supplies native
// parts through the *_impl hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/common/handover.h"
#include "shell/common/permission_memory.h"
#include "shell/common/placement_store.h"
#include "shell/common/window_base.h"
#include "shell/shell.h"

namespace k7m::shell {

// A backend's single-instance guard.
class SingleInstance {
 public:
  using Role = InstanceRole;
  virtual ~SingleInstance() = default;
  virtual Role role() const = 0;
  // Secondary: sends this process's launch to the running copy and waits a
  // bounded time for its answer; true when it was delivered.
  virtual bool hand_over_this_launch() = 0;
  // Primary: later launches reach `on_launch` on the main thread from now on,
  // and each later copy is answered only once `on_launch` has returned
  // (shell/common/handover_peers.h). Called once the application exists.
  virtual Status serve(std::function<void(HandoverMessage)> on_launch) = 0;
};

class AppBase : public App {
 public:
  ~AppBase() override;

  Window* window(std::string_view label) final;
  Result<Window*> build_window(WindowSpec spec) final;
  int run() final;
  void exit(int status) final;
  StateStore& state_store() final { return state_store_; }
  const std::optional<Icon>& default_icon() const final { return context_.default_icon; }
  UrlOpener& url_opener() final { return *url_opener_; }
  Clipboard& clipboard() final { return *clipboard_; }
  Hotkeys& hotkeys() final { return *hotkeys_; }
  WindowState& window_state() final { return *placement_; }
  LoginItem& login_item() final { return *login_item_; }
  Tray& tray() final { return *tray_; }
  Status forget_permission_answers() final;

  const AppContext& context() const { return context_; }
  PlacementStore& placement() { return *placement_; }
  PermissionMemory& permission_answers() { return *permission_answers_; }
  std::vector<WindowBase*> windows();
  bool exiting() const { return exiting_; }
  // The token of the later launch being handled (empty otherwise): a window
  // that takes the focus for it hands the token to the desktop, which may
  // refuse the focus to a program that brings none.
  std::string take_activation_token() { return std::exchange(activation_token_, {}); }

  // Whether the desktop shows the tray icon: a backend reports every change
  // it learns of, at once, and never waits to learn it; until its first
  // report one is assumed. Windows hidden into a tray that goes come to the
  // task bar, and those that came there only for want of a tray go back
  // into it when one comes.
  bool tray_host_available() const { return tray_host_available_; }
  void tray_host_changed(bool available);
  // The system woke from sleep or its network changed: windows whose
  // service was out of reach try it again now.
  void network_may_be_back();
  // The desktop session ends and may end this process before the loop
  // returns: what the loop's end keeps is kept now.
  void session_ending();

 protected:
  AppBase(AppContext context, SetupStep setup);

  // Ends what the application built in the order that lets nothing run on a
  // half-gone program and keeps a relaunch from slipping in: the tray, the
  // hotkeys (whose handlers hand scripts to a window), the windows with
  // their web views, the other components, and the single-instance guard
  // last. A backend calls it first thing in its destructor, while its
  // toolkit still stands.
  void tear_down();

  // The setup step could not run or failed: the one line saying so, and the
  // end of the program (shell.h: App::run).
  [[noreturn]] static void setup_failed(const std::string& error);

  // The backend's window, created with no native show yet.
  virtual Result<std::unique_ptr<WindowBase>> create_window_impl(WindowSpec spec) = 0;
  // Runs the event loop until quit_loop_impl; `when_ready` once the loop runs.
  virtual int run_loop_impl(std::function<void()> when_ready) = 0;
  virtual void quit_loop_impl(int status) = 0;
  // The monitors attached now, full areas in physical pixels.
  virtual std::vector<MonitorRect> monitors_impl() = 0;

  virtual std::unique_ptr<UrlOpener> make_url_opener_impl() = 0;
  virtual std::unique_ptr<Clipboard> make_clipboard_impl() = 0;
  virtual std::unique_ptr<Hotkeys> make_hotkeys_impl() = 0;
  // The folder that keeps this user's window state and permission answers
  // for this program.
  virtual Result<std::filesystem::path> state_directory_impl() = 0;
  virtual std::unique_ptr<LoginItem> make_login_item_impl(const std::vector<std::string>& args) = 0;
  virtual std::unique_ptr<Tray> make_tray_impl() = 0;

 private:
  friend class AppBuilderBase;
  void init_component(const Component& component);
  void finish_components();
  void guard_with(std::unique_ptr<SingleInstance> guard,
                  std::function<void(App&, std::vector<std::string>, std::string)> on_reactivate);
  void run_setup();

  AppContext context_;
  SetupStep setup_;
  StateStore state_store_;
  bool exiting_ = false;
  bool tray_host_available_ = true;
  std::string activation_token_;

  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<UrlOpener> url_opener_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::unique_ptr<PlacementStore> placement_;
  std::unique_ptr<PermissionMemory> permission_answers_ =
      std::make_unique<PermissionMemory>(std::filesystem::path());
  std::unique_ptr<LoginItem> login_item_;
  std::unique_ptr<Tray> tray_;

  std::map<std::string, std::unique_ptr<WindowBase>, std::less<>> windows_;
};

// The builder: components kept in registration order, then built in it.
class AppBuilderBase : public AppBuilder {
 public:
  AppBuilder& component(Component c) final;
  AppBuilder& setup(SetupStep step) final;
  // The guard acts first, before anything else starts, so that a later copy
  // costs little and never shows anything: it hands its launch over and the
  // process ends here with status 0, delivered or not, since a second
  // running copy would be worse than a launch that was lost.
  Result<std::unique_ptr<App>> build(AppContext context) final;

 protected:
  virtual std::unique_ptr<SingleInstance> acquire_single_instance_impl(
      const AppContext& context) = 0;
  virtual Result<std::unique_ptr<AppBase>> make_app_impl(AppContext context, SetupStep setup) = 0;

 private:
  std::vector<Component> components_;
  SetupStep setup_;
};

}  // namespace k7m::shell
