#include "shell/qt/linux_components.h"

namespace k7m::shell::qt {
namespace {

class UnavailableHotkeys : public Hotkeys {
 public:
  Status register_hotkey(const std::string& accelerator, HotkeyHandler) override {
    return Error{"no hotkey backend in this build, cannot register " + accelerator};
  }
};

class UnavailableLoginItem : public LoginItem {
 public:
  Result<bool> is_enabled() override { return Error{"no login item backend in this build"}; }
  Status enable() override { return Error{"no login item backend in this build"}; }
  Status disable() override { return Error{"no login item backend in this build"}; }
};

}  // namespace

std::shared_ptr<void> take_single_instance(const std::string&, int, char**) { return nullptr; }

std::shared_ptr<void> serve_reactivation(
    QtApp&, std::shared_ptr<void> guard,
    std::function<void(App&, std::vector<std::string>, std::string)>) {
  return guard;
}

std::unique_ptr<Hotkeys> make_hotkeys(QtApp&) { return std::make_unique<UnavailableHotkeys>(); }

std::unique_ptr<LoginItem> make_login_item(const AppContext&, const std::vector<std::string>&) {
  return std::make_unique<UnavailableLoginItem>();
}

}  // namespace k7m::shell::qt
