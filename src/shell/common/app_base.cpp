#include "shell/common/app_base.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "shell/common/browser.h"
#include "shell/common/unavailable.h"
#include "shell/log.h"

namespace k7m::shell {

AppBase::AppBase(AppContext context, SetupStep setup)
    : context_(std::move(context)), setup_(std::move(setup)) {}

AppBase::~AppBase() { tear_down(); }

void AppBase::tear_down() {
  tray_.reset();
  // Hotkey presses still on their way to the main thread find no handler
  // once the hotkeys are gone, so none reaches a window that is going.
  hotkeys_.reset();
  {
    // Out of the registry before they go: a window's tear-down finds none.
    std::map<std::string, std::unique_ptr<WindowBase>, std::less<>> closing;
    closing.swap(windows_);
  }
  clipboard_.reset();
  url_opener_.reset();
  login_item_.reset();
  single_instance_.reset();
}

void AppBase::init_component(const Component& component) {
  std::visit(
      [this](const auto& settings) {
        using T = std::decay_t<decltype(settings)>;
        if constexpr (std::is_same_v<T, UrlOpenerSettings>) {
          url_opener_ = web_only(make_url_opener_impl());
        } else if constexpr (std::is_same_v<T, ClipboardSettings>) {
          clipboard_ = make_clipboard_impl();
        } else if constexpr (std::is_same_v<T, HotkeySettings>) {
          hotkeys_ = make_hotkeys_impl();
        } else if constexpr (std::is_same_v<T, WindowStateSettings>) {
          std::filesystem::path file;
          if (auto dir = state_directory_impl()) {
            file = dir.value() / std::filesystem::path(settings.file_name);
            permission_answers_ = std::make_unique<PermissionMemory>(dir.value() / "permissions");
          } else {
            // The windows still open where the platform puts them, and the
            // permission answers are kept for the run.
            log_line("window state unavailable: " + dir.error());
          }
          placement_ = std::make_unique<PlacementStore>(
              std::move(file), settings.parts, [this] {
                std::vector<std::pair<std::string, PlacedWindow*>> out;
                for (WindowBase* w : windows()) out.emplace_back(w->label(), w);
                return out;
              },
              [this] { return monitors_impl(); });
        } else if constexpr (std::is_same_v<T, LoginItemSettings>) {
          login_item_ = make_login_item_impl(settings.args);
        } else if constexpr (std::is_same_v<T, SingleInstanceSettings>) {
          // Taken by the builder before the application existed.
        }
      },
      component);
}

void AppBase::finish_components() {
  if (!url_opener_) url_opener_ = unavailable_url_opener();
  if (!clipboard_) clipboard_ = unavailable_clipboard();
  if (!hotkeys_) hotkeys_ = unavailable_hotkeys();
  if (!login_item_) login_item_ = unavailable_login_item();
  // Without the component the windows are placed as the platform does, and
  // nothing is remembered.
  if (!placement_) {
    placement_ = std::make_unique<PlacementStore>(std::filesystem::path(), 0u, nullptr, nullptr);
  }
  tray_ = make_tray_impl();
}

void AppBase::guard_with(
    std::unique_ptr<SingleInstance> guard,
    std::function<void(App&, std::vector<std::string>, std::string)> on_reactivate) {
  single_instance_ = std::move(guard);
  if (!single_instance_ || single_instance_->role() != SingleInstance::Role::Primary) return;
  // Later launches then wait out their time and end, and the lock still
  // holds: the program goes on, but a later launch that shows nothing needs
  // its explanation.
  const Status served = single_instance_->serve(
      [this, on_reactivate = std::move(on_reactivate)](HandoverMessage launch) {
        // The launch's token is for the activation its handler does, and
        // for nothing after it.
        activation_token_ = std::move(launch.activation_token);
        if (on_reactivate) on_reactivate(*this, std::move(launch.args), std::move(launch.cwd));
        activation_token_.clear();
      });
  if (!served) log_line("later launches cannot reach this copy: " + served.error());
}

Window* AppBase::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<WindowBase*> AppBase::windows() {
  std::vector<WindowBase*> out;
  for (auto& [label, window] : windows_) out.push_back(window.get());
  return out;
}

Result<Window*> AppBase::build_window(WindowSpec spec) {
  if (spec.label.empty()) return Error{"a window needs a label"};
  if (window(spec.label) != nullptr) return Error{"a window labelled " + spec.label + " exists"};
  const std::string label = spec.label;
  auto created = create_window_impl(std::move(spec));
  if (!created) return Error{created.error()};
  std::unique_ptr<WindowBase> built = std::move(created.value());
  // Remembered placement applies to every window as it is created, before
  // it is shown: a window shown first would report its default geometry as
  // a move and a resize, replacing the remembered placement before it is
  // read, and some platforms place an unframed window's position on its
  // inner area.
  placement_->restore(label, *built, kStateSize | kStatePosition);
  if (auto opened = built->open_impl(); !opened) return Error{opened.error()};
  built->opened();
  WindowBase* raw = built.get();
  windows_.emplace(label, std::move(built));
  return static_cast<Window*>(raw);
}

void AppBase::run_setup() {
  auto status = setup_ ? setup_(*this) : Status{};
  // An exit asked for while the setup waited is not a failure of the setup.
  if (status || exiting_) return;
  setup_failed(status.error());
}

void AppBase::setup_failed(const std::string& error) {
  log_line("Failed to setup app: " + error);
  std::abort();
}

int AppBase::run() {
  const int status = run_loop_impl([this] { run_setup(); });
  // However the loop ended (the quit command, a termination signal), the
  // windows' placement is kept.
  (void)placement_->save_now(kStateSize | kStatePosition);
  return status;
}

Status AppBase::forget_permission_answers() {
  Status status = permission_answers_->forget_all();
  for (WindowBase* window : windows()) {
    if (Status engine = window->forget_permission_answers_impl(); !engine && status) status = engine;
  }
  return status;
}

void AppBase::session_ending() { (void)placement_->save_now(kStateSize | kStatePosition); }

void AppBase::tray_host_changed(bool available) {
  if (available == tray_host_available_) return;
  tray_host_available_ = available;
  for (WindowBase* window : windows()) {
    if (available) {
      window->tray_host_came();
    } else {
      window->tray_host_gone();
    }
  }
}

void AppBase::network_may_be_back() {
  for (WindowBase* window : windows()) window->network_may_be_back();
}

void AppBase::exit(int status) {
  if (exiting_) return;
  exiting_ = true;
  quit_loop_impl(status);
}

AppBuilder& AppBuilderBase::component(Component c) {
  components_.push_back(std::move(c));
  return *this;
}

AppBuilder& AppBuilderBase::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilderBase::build(AppContext context) {
  const SingleInstanceSettings* single = nullptr;
  for (const auto& c : components_) {
    if (const auto* s = std::get_if<SingleInstanceSettings>(&c)) single = s;
  }
  std::unique_ptr<SingleInstance> guard;
  if (single != nullptr) {
    guard = acquire_single_instance_impl(context);
    if (guard && guard->role() == SingleInstance::Role::Secondary) {
      (void)guard->hand_over_this_launch();
      guard.reset();
      std::fflush(nullptr);
      std::exit(0);
    }
  }

  auto made = make_app_impl(std::move(context), std::move(setup_));
  if (!made) return Error{made.error()};
  std::unique_ptr<AppBase> app = std::move(made.value());
  if (single != nullptr) app->guard_with(std::move(guard), single->on_reactivate);
  for (const auto& c : components_) app->init_component(c);
  app->finish_components();
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace k7m::shell
