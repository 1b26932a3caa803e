#include "shell/qt/linux_components.h"

#include <QCoreApplication>

#include "shell/qt/autostart_xdg.h"

namespace k7m::shell::qt {
namespace {

class UnavailableHotkeys : public Hotkeys {
 public:
  Status register_hotkey(const std::string& accelerator, HotkeyHandler) override {
    return Error{"no hotkey backend in this build, cannot register " + accelerator};
  }
};

}  // namespace

std::shared_ptr<void> take_single_instance(const std::string&, int, char**) { return nullptr; }

std::shared_ptr<void> serve_reactivation(
    QtApp&, std::shared_ptr<void> guard,
    std::function<void(App&, std::vector<std::string>, std::string)>) {
  return guard;
}

std::unique_ptr<Hotkeys> make_hotkeys(QtApp&) { return std::make_unique<UnavailableHotkeys>(); }

std::unique_ptr<LoginItem> make_login_item(const AppContext& context,
                                           const std::vector<std::string>& args) {
  // applicationFilePath() resolves /proc/self/exe, so the entry starts this
  // very binary whatever the launch went through.
  return std::make_unique<XdgAutostart>(context.identifier, context.product_name,
                                        QCoreApplication::applicationFilePath().toStdString(), args);
}

}  // namespace k7m::shell::qt
