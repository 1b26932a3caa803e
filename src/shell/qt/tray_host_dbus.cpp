#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <utility>

#include "shell/qt/tray_host.h"

namespace k7m::shell::qt {
namespace {

// The interface: the "StatusNotifierWatcher" page of freedesktop.org's
// StatusNotifierItem documentation.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
// A watcher answers at once; one that has not by then is taken for no tray.
constexpr int kAnswerTimeoutMs = 5000;

}  // namespace

class StatusNotifierHostWatch::Follower : public QObject {
  Q_OBJECT

 public:
  explicit Follower(std::function<void()> changed)
      : changed_(std::move(changed)), bus_(QDBusConnection::sessionBus()) {
    if (!bus_.isConnected()) return;
    // Every owner of the name: a panel that starts, restarts or crashes,
    // and one that takes the name over from another.
    names_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                     QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(names_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& new_owner) {
              if (new_owner.isEmpty()) {
                ++question_;  // an answer still to come is from the owner that left
                settled_ = true;
                set(false, /*even_if_unchanged=*/true);
              } else {
                ask();
              }
            });
    bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface,
                 QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(host_registered()));
    bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface,
                 QStringLiteral("StatusNotifierHostUnregistered"), this,
                 SLOT(host_unregistered()));
    ask();
  }

  bool present() const { return present_; }
  bool settled() const { return settled_; }

 private slots:
  // Said by the watcher itself, which is alive to say it.
  void host_registered() {
    ++question_;
    settled_ = true;
    set(true, /*even_if_unchanged=*/true);
  }
  // Another host may still be registered: only the watcher knows.
  void host_unregistered() { ask(); }

 private:
  // Asked without waiting (a watcher that never answers must hold up
  // nothing); only the answer to the latest question counts.
  void ask() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    settled_ = false;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAnswerTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, question = ++question_](QDBusPendingCallWatcher* answered) {
              answered->deleteLater();
              if (question != question_) return;
              const QDBusPendingReply<QDBusVariant> reply = *answered;
              // No answer at all is a watcher that hangs, which Qt would
              // wait for as well; an error is an answer.
              const QDBusError::ErrorType error = reply.isError() ? reply.error().type()
                                                                  : QDBusError::NoError;
              settled_ = error != QDBusError::NoReply && error != QDBusError::Timeout &&
                         error != QDBusError::TimedOut;
              set(!reply.isError() && reply.value().variant().toBool(), /*even_if_unchanged=*/true);
            });
  }

  void set(bool present, bool even_if_unchanged = false) {
    if (present == present_ && !even_if_unchanged) return;
    present_ = present;
    changed_();
  }

  std::function<void()> changed_;
  QDBusConnection bus_;
  QDBusServiceWatcher* names_ = nullptr;
  unsigned question_ = 0;
  bool present_ = false;
  bool settled_ = true;
};

StatusNotifierHostWatch::StatusNotifierHostWatch(std::function<void()> changed)
    : follower_(std::make_unique<Follower>(std::move(changed))) {}
StatusNotifierHostWatch::~StatusNotifierHostWatch() = default;
bool StatusNotifierHostWatch::present() const { return follower_->present(); }
bool StatusNotifierHostWatch::settled() const { return follower_->settled(); }

}  // namespace k7m::shell::qt

#include "tray_host_dbus.moc"
