// The page's web notifications as desktop notifications, through the
// freedesktop notification server on the session bus
// (org.freedesktop.Notifications). QtWebEngine hands over only what the
// page's origin was allowed to show; this turns each into Notify, a click
// on it into the page's click event and a call to `on_activated`, and the
// page's close() into CloseNotification. Without a bus or a server the
// notifications are dropped, with one line on standard error for the run.
#pragma once

#include <QImage>
#include <QObject>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "shell/common/notification_text.h"
#include "shell/shell.h"

class QWebEngineNotification;

namespace k7m::shell::qt {

class DesktopNotifications final : public QObject {
  Q_OBJECT
 public:
  // `app_name` names the program to the server; `identifier` is its desktop
  // entry and its icon's name in the icon theme, where installed; `fallback`
  // shows otherwise.
  DesktopNotifications(QString app_name, QString identifier,
                       const std::optional<Icon>& fallback_icon,
                       std::function<void()> on_activated, QObject* parent);
  ~DesktopNotifications() override;

  void present(std::unique_ptr<QWebEngineNotification> notification);
  // The page's document is gone: its notifications leave the desktop, and
  // those still on their way never show.
  void forget_all();

 private slots:
  void on_action_invoked(uint id, const QString& action_key);
  void on_notification_closed(uint id, uint reason);

 private:
  struct Shown {
    std::unique_ptr<QWebEngineNotification> page_side;
    uint id = 0;               // the server's, once Notify has answered
    bool closed_by_page = false;
    quint64 serial = 0;        // ours, to find it again when Notify answers
  };

  bool connect_bus();
  void ask_capabilities();
  void send(std::unique_ptr<QWebEngineNotification> notification);
  void close_on_server(uint id);
  std::list<Shown>::iterator find(uint id);
  void unavailable(const QString& why);
  // The embedded icon as a file the server can read, written once; empty
  // where it cannot be written.
  QString fallback_icon_uri();

  QString app_name_;
  QString identifier_;
  QImage fallback_icon_;
  std::optional<QString> fallback_icon_uri_;
  NotificationPace pace_;
  std::function<void()> on_activated_;
  bool connected_ = false;
  bool told_unavailable_ = false;
  // Until the server said whether it reads markup in the body, what the
  // page wants shown waits here.
  bool capabilities_known_ = false;
  bool asking_capabilities_ = false;
  bool body_markup_ = false;
  std::list<std::unique_ptr<QWebEngineNotification>> before_capabilities_;
  std::list<Shown> shown_;
  // The newest of a flood, waiting for the server to name the bubble it is
  // to replace.
  std::unique_ptr<QWebEngineNotification> flood_waiting_;
  QTimer flood_timer_;
  quint64 serial_ = 0;
};

}  // namespace k7m::shell::qt
