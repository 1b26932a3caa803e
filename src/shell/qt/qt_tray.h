// The tray on Qt: QSystemTrayIcon speaks StatusNotifierItem with a dbusmenu
// menu where a watcher is on the session bus, and XEmbed otherwise. Qt makes
// that choice once, so the icon is made only when a tray of either kind is
// there: at a login the panel often comes after the client.
#pragma once

#include <QIcon>
#include <memory>
#include <string>
#include <vector>

#include "shell/common/app_base.h"
#include "shell/shell.h"

class QSystemTrayIcon;

namespace k7m::shell::qt {

QIcon to_qicon(const Icon& icon);

class QtTrayIcon;

class QtTray : public Tray {
 public:
  explicit QtTray(AppBase& app);
  ~QtTray() override;
  Result<std::shared_ptr<MenuItem>> create_item(const MenuEntry& entry) override;
  Result<std::shared_ptr<Menu>> create_menu(
      const std::vector<std::shared_ptr<MenuItem>>& entries) override;
  Result<TrayIcon*> create_tray_icon(TrayIconSpec spec) override;
  TrayIcon* tray_icon(std::string_view id) override;

 private:
  AppBase& app_;
  std::vector<std::unique_ptr<QtTrayIcon>> icons_;
};

}  // namespace k7m::shell::qt
