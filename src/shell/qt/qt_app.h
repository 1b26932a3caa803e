// The application on Qt 6: QApplication, the six components and the tray.
#pragma once

#include <QObject>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "window/placement.h"

class QApplication;
class QWebEngineProfile;
class QSocketNotifier;

namespace k7m::shell::qt {

class QtWindow;
class QtTray;

class QtWindowState : public WindowState {
 public:
  QtWindowState(class QtApp& app, std::filesystem::path file, unsigned parts);
  Status save_now(unsigned parts) override;
  Status restore(Window& window, unsigned parts) override;
  // Raw events from the windows.
  void window_changed(QtWindow& window, bool moved);
  void window_close_requested(QtWindow& window);

 private:
  window_state::LiveWindow live(QtWindow& window) const;
  QtApp& app_;
  std::filesystem::path file_;
  unsigned parts_;
  window_state::PlacementMemory memory_;
};

class QtApp : public QObject, public App {
  Q_OBJECT
 public:
  QtApp(int argc, char** argv, AppContext context, SetupStep setup);
  ~QtApp() override;

  Window* window(std::string_view label) override;
  Result<Window*> build_window(WindowSpec spec) override;
  int run() override;
  void exit(int status) override;
  StateStore& state() override { return state_; }
  const std::optional<Icon>& default_icon() const override { return context_.default_icon; }
  UrlOpener& url_opener() override { return *url_opener_; }
  Clipboard& clipboard() override { return *clipboard_; }
  Hotkeys& hotkeys() override { return *hotkeys_; }
  WindowState& window_state() override { return *window_state_; }
  LoginItem& login_item() override { return *login_item_; }
  Tray& tray() override;

  // Components are built in registration order by the builder.
  void init_component(const Component& component);
  void hold(std::shared_ptr<void> resource) { held_.push_back(std::move(resource)); }

  QtWindowState* qt_window_state() { return window_state_.get(); }
  std::vector<QtWindow*> windows();
  const AppContext& context() const { return context_; }

 private:
  void run_setup();
  void watch_termination_signals();

  int argc_;  // QApplication keeps a reference to it
  std::unique_ptr<QApplication> qapp_;
  AppContext context_;
  SetupStep setup_;
  StateStore state_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<UrlOpener> url_opener_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::unique_ptr<QtWindowState> window_state_;
  std::unique_ptr<LoginItem> login_item_;
  std::unique_ptr<QtTray> tray_;
  std::mutex windows_mutex_;  // the hotkey thread looks windows up
  std::map<std::string, std::unique_ptr<QtWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<void>> held_;
  QSocketNotifier* signal_notifier_ = nullptr;
  bool exiting_ = false;
};

}  // namespace k7m::shell::qt
