#include "shell/qt/linux_components.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shell/common/hold_latch.h"
#include "shell/qt/autostart_xdg.h"
#include "shell/qt/handover_server.h"
#include "shell/qt/hotkeys_portal.h"
#include "shell/qt/hotkeys_x11.h"
#include "shell/qt/instance_guard.h"

namespace k7m::shell::qt {
namespace {

// The X11 connection is opened on the first registration, so a session
// without X11 costs nothing and only the registration reports it.
class X11HotkeysAdapter final : public Hotkeys {
 public:
  explicit X11HotkeysAdapter(App& app) : app_(app) {}
  // XGrabKey's answer is final; nothing binds later.
  void on_binding(HotkeyBindingHandler) override {}

  Status register_hotkey(const HotkeySpec& spec, HotkeyHandler handler) override {
    const std::string& accelerator = spec.accelerator;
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

// On Wayland no program may take keys for itself; the desktop binds them
// through its portal, all of one program's at once, perhaps after asking the
// user. Registrations are gathered during one turn of the event loop and
// bound together; the outcome arrives through the binding handler, and again
// whenever the desktop's binding changes. Nothing here waits for the portal.
class PortalHotkeysAdapter final : public Hotkeys {
 public:
  PortalHotkeysAdapter(App& app, std::string app_id) : app_(app), app_id_(std::move(app_id)) {}

  void on_binding(HotkeyBindingHandler handler) override { on_binding_ = std::move(handler); }
  bool desktop_binds() const override { return true; }

  Status register_hotkey(const HotkeySpec& spec, HotkeyHandler handler) override {
    if (bound_) return Error{"the desktop binds a program's shortcuts once, at start"};
    if (auto trigger = PortalHotkeys::preferred_trigger(spec.accelerator); !trigger) {
      return Error{trigger.error()};
    }
    if (!portal_) {
      auto opened = PortalHotkeys::open(app_id_);
      if (!opened) return Error{opened.error()};
      portal_ = std::move(opened.value());
    }
    if (pending_.empty()) {
      QTimer::singleShot(0, QCoreApplication::instance(), [this] { bind_pending(); });
    }
    const std::string id = spec.id.empty() ? spec.accelerator : spec.id;
    pending_.push_back({PortalHotkeys::Shortcut{id, spec.accelerator, spec.description},
                        std::move(handler)});
    return {};
  }

 private:
  struct Pending {
    PortalHotkeys::Shortcut shortcut;
    HotkeyHandler handler;
  };

  void bind_pending() {
    bound_ = true;
    std::vector<PortalHotkeys::Shortcut> shortcuts;
    for (const auto& p : pending_) shortcuts.push_back(p.shortcut);
    portal_->bind(
        std::move(shortcuts),
        [this](const std::string& id, bool pressed) { deliver(id, pressed); },
        [this](Result<std::vector<PortalHotkeys::Bound>> bound) { report(std::move(bound)); });
  }

  void deliver(const std::string& id, bool pressed) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].shortcut.id != id) continue;
      const int key = static_cast<int>(i);
      if (pressed ? !latch_.press(key) : !latch_.release(key)) return;
      pending_[i].handler(app_, pending_[i].shortcut.accelerator,
                          pressed ? HotkeyState::Pressed : HotkeyState::Released);
      return;
    }
  }

  // Every hotkey hears how it stands. Hotkeys that fail for one reason get
  // the same error, so that a handler can say it once.
  void report(Result<std::vector<PortalHotkeys::Bound>> bound) {
    if (!bound) {
      // A lost binding ends a hold: its release will never come.
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (latch_.release(static_cast<int>(i))) {
          pending_[i].handler(app_, pending_[i].shortcut.accelerator, HotkeyState::Released);
        }
      }
      if (!on_binding_) return;
      for (const auto& p : pending_) {
        on_binding_(app_, p.shortcut.accelerator, Error{bound.error()});
      }
      return;
    }
    if (!on_binding_) return;
    std::vector<std::optional<std::string>> triggers;
    std::string missing;
    for (const auto& p : pending_) {
      std::optional<std::string> trigger;
      for (const auto& b : bound.value()) {
        if (b.id == p.shortcut.id) trigger = b.trigger;
      }
      if (!trigger) missing += (missing.empty() ? "" : ", ") + p.shortcut.accelerator;
      triggers.push_back(std::move(trigger));
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (triggers[i]) {
        on_binding_(app_, pending_[i].shortcut.accelerator, *triggers[i]);
      } else {
        on_binding_(app_, pending_[i].shortcut.accelerator,
                    Error{"the desktop did not bind " + missing});
      }
    }
  }

  App& app_;
  const std::string app_id_;
  HotkeyBindingHandler on_binding_;
  std::unique_ptr<PortalHotkeys> portal_;
  std::vector<Pending> pending_;
  HoldLatch latch_;  // by index in pending_
  bool bound_ = false;
};

}  // namespace

namespace {

class LinuxSingleInstance final : public SingleInstance {
 public:
  LinuxSingleInstance(InstanceGuard guard, HandoverMessage launch)
      : guard_(std::move(guard)), launch_(std::move(launch)) {}

  Role role() const override { return guard_.role(); }

  bool hand_over_this_launch() override { return guard_.hand_over(launch_); }

  Status serve(std::function<void(HandoverMessage)> on_launch) override {
    server_ = std::make_unique<HandoverServer>(
        std::move(guard_), [on_launch = std::move(on_launch)](std::vector<std::string> args,
                                                              std::string cwd, std::string token) {
          on_launch(HandoverMessage{std::move(args), std::move(cwd), std::move(token)});
        });
    // A missing endpoint was reported when the guard was taken.
    return {};
  }

 private:
  InstanceGuard guard_;
  HandoverMessage launch_;
  std::unique_ptr<HandoverServer> server_;
};

}  // namespace

std::unique_ptr<SingleInstance> acquire_single_instance(const std::string& identifier, int argc,
                                                        char** argv) {
  return std::make_unique<LinuxSingleInstance>(InstanceGuard::acquire(identifier),
                                               current_launch(argc, argv));
}

std::unique_ptr<Hotkeys> make_hotkeys(App& app, const std::string& app_id) {
  // A Wayland session: the portal, also for a client that runs on XWayland,
  // where an X grab sees only the keys typed into other X clients.
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  if (!wayland.isEmpty()) return std::make_unique<PortalHotkeysAdapter>(app, app_id);
  return std::make_unique<X11HotkeysAdapter>(app);
}

std::unique_ptr<LoginItem> make_login_item(const AppContext& context,
                                           const std::vector<std::string>& args) {
  // applicationFilePath() resolves /proc/self/exe, so the entry starts this
  // very binary whatever the launch went through.
  return std::make_unique<XdgAutostart>(context.identifier, context.product_name,
                                        QCoreApplication::applicationFilePath().toStdString(), args,
                                        context.local_name);
}

}  // namespace k7m::shell::qt
