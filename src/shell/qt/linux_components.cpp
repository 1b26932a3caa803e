#include "shell/qt/linux_components.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#include "shell/qt/autostart_xdg.h"
#include "shell/qt/hotkeys_x11.h"
#include "shell/qt/qt_app.h"
#include "shell/qt/single_instance.h"

namespace k7m::shell::qt {
namespace {

// The X11 connection is opened on the first registration, so a session
// without X11 costs nothing and only the registration reports it.
class X11HotkeysAdapter final : public Hotkeys {
 public:
  explicit X11HotkeysAdapter(App& app) : app_(app) {}
  Status register_hotkey(const std::string& accelerator, HotkeyHandler handler) override {
    if (!x11_) {
      auto opened = X11Hotkeys::open();
      if (!opened) return Error{opened.error()};
      x11_ = std::move(opened.value());
    }
    return x11_->register_hotkey(
        accelerator, [&app = app_, accelerator, handler = std::move(handler)](bool pressed) {
          handler(app, accelerator, pressed ? HotkeyState::Pressed : HotkeyState::Released);
        });
  }

 private:
  App& app_;
  std::unique_ptr<X11Hotkeys> x11_;
};

}  // namespace

std::shared_ptr<void> take_single_instance(const std::string& identifier, int argc, char** argv) {
  auto guard = std::make_shared<InstanceGuard>(InstanceGuard::acquire(identifier));
  if (guard->role() == InstanceGuard::Role::Secondary) {
    // Delivered or not, a later copy ends here, before any window, tray icon
    // or hotkey exists.
    (void)guard->hand_over(current_launch(argc, argv));
    std::fflush(nullptr);
    std::exit(0);
  }
  return guard;
}

std::shared_ptr<void> serve_reactivation(
    QtApp& app, std::shared_ptr<void> guard,
    std::function<void(App&, std::vector<std::string>, std::string)> on_reactivate) {
  auto* instance = static_cast<InstanceGuard*>(guard.get());
  if (instance == nullptr || instance->role() != InstanceGuard::Role::Primary) return guard;
  return std::make_shared<HandoverServer>(
      std::move(*instance),
      [&app, on_reactivate = std::move(on_reactivate)](std::vector<std::string> args,
                                                       std::string cwd, std::string token) {
        // The later launch's token lets the desktop hand the focus over
        // (xdg-activation on Wayland, startup notification on X11).
        if (!token.empty()) {
          qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
          qputenv("DESKTOP_STARTUP_ID", QByteArray::fromStdString(token));
        }
        if (on_reactivate) on_reactivate(app, std::move(args), std::move(cwd));
      });
}

std::unique_ptr<Hotkeys> make_hotkeys(QtApp& app) { return std::make_unique<X11HotkeysAdapter>(app); }

std::unique_ptr<LoginItem> make_login_item(const AppContext& context,
                                           const std::vector<std::string>& args) {
  // applicationFilePath() resolves /proc/self/exe, so the entry starts this
  // very binary whatever the launch went through.
  return std::make_unique<XdgAutostart>(context.identifier, context.product_name,
                                        QCoreApplication::applicationFilePath().toStdString(), args);
}

}  // namespace k7m::shell::qt
