// The application on Qt 6: QApplication, the web profile and the native
// sides of the components; every decision is in AppBase.
#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "shell/common/app_base.h"

class QApplication;
class QWebEngineProfile;
class QSocketNotifier;

namespace k7m::shell::qt {

class DesktopNotifications;

class QtApp final : public QObject, public AppBase {
  Q_OBJECT
 public:
  QtApp(int argc, char** argv, AppContext context, SetupStep setup);
  ~QtApp() override;

  // The page's desktop notifications; null where none are wired.
  DesktopNotifications* notifications() const { return notifications_; }

 protected:
  Result<std::unique_ptr<WindowBase>> create_window_impl(WindowSpec spec) override;
  int run_loop_impl(std::function<void()> when_ready) override;
  void quit_loop_impl(int status) override;
  std::vector<MonitorRect> monitors_impl() override;
  std::unique_ptr<UrlOpener> make_url_opener_impl() override;
  std::unique_ptr<Clipboard> make_clipboard_impl() override;
  std::unique_ptr<Hotkeys> make_hotkeys_impl() override;
  Result<std::filesystem::path> state_directory_impl() override;
  std::unique_ptr<LoginItem> make_login_item_impl(const std::vector<std::string>& args) override;
  std::unique_ptr<Tray> make_tray_impl() override;

 private:
  // The steps of the start, in their order.
  void register_local_scheme();
  void apply_drawing(bool software);
  void start_qt(char** argv);
  void make_profile();
  void route_notifications();
  void watch_termination_signals();

  int argc_;  // QApplication keeps a reference to it
  std::unique_ptr<QApplication> qapp_;
  QWebEngineProfile* profile_ = nullptr;
  QSocketNotifier* signal_notifier_ = nullptr;
  DesktopNotifications* notifications_ = nullptr;
};

}  // namespace k7m::shell::qt
