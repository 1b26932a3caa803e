#include "shell/qt/network_watch.h"

#include <QDBusConnection>
#include <QNetworkInformation>
#include <QString>
#include <utility>

namespace k7m::shell::qt {
namespace {

// https://www.freedesktop.org/software/systemd/man/latest/org.freedesktop.login1.html
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
// https://networkmanager.dev/docs/api/latest/nm-dbus-types.html#NMState
constexpr char kNetworkManager[] = "org.freedesktop.NetworkManager";
constexpr char kNetworkManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr uint kNmStateConnectedLocal = 50;

}  // namespace

NetworkWatch::NetworkWatch(std::function<void()> on_news, QObject* parent)
    : QObject(parent), on_news_(std::move(on_news)) {
  // Named senders only: the bus delivers these signals from the owner of
  // the well-known name, never from any other program on the bus.
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    system.connect(QString::fromLatin1(kLogind), QString::fromLatin1(kLogindPath),
                   QString::fromLatin1(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                   SLOT(prepare_for_sleep(bool)));
  }
  // Qt's own view of the network where a backend of it loads (Debian ships
  // NetworkManager's and GLib's); NetworkManager's signal otherwise.
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
              if (reachability != QNetworkInformation::Reachability::Disconnected) on_news_();
            });
  } else if (system.isConnected()) {
    system.connect(QString::fromLatin1(kNetworkManager), QString::fromLatin1(kNetworkManagerPath),
                   QString::fromLatin1(kNetworkManager), QStringLiteral("StateChanged"), this,
                   SLOT(network_manager_state_changed(uint)));
  }
}

void NetworkWatch::prepare_for_sleep(bool start) {
  if (!start) on_news_();
}

void NetworkWatch::network_manager_state_changed(uint state) {
  if (state >= kNmStateConnectedLocal) on_news_();
}

}  // namespace k7m::shell::qt
