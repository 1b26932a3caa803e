#include "shell/qt/hotkeys_portal.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <utility>

#include "shell/qt/portal_wire.h"

namespace k7m::shell::qt {
namespace {

using WireShortcut = portal_wire::Shortcut;
using WireShortcuts = portal_wire::Shortcuts;
using portal_wire::bound_list;
using portal_wire::describe;
using portal_wire::is_object_path;
using portal_wire::is_unknown_method;
using portal_wire::missing_portal;
using portal_wire::one_line;
using portal_wire::read_shortcut_list;
using portal_wire::read_vardict;

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsIface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestIface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionIface = QStringLiteral("org.freedesktop.portal.Session");
const QString kRegistryIface = QStringLiteral("org.freedesktop.host.portal.Registry");
// The same at every launch: KDE Plasma names the application's shortcut
// component after the app id and this token, so that a relaunch with a new
// token would find its keys held by the old component.
const QString kSessionToken = QStringLiteral("k7m_hotkeys");

// The portal may be started on demand by the bus, at login with the rest of
// the desktop, and may be slow to answer then. Nothing waits for it in the
// meantime, so the limit only decides when a portal that never answers is
// reported as such.
constexpr int kAnswerTimeoutMs = 120000;
// Closing is a courtesy (the desktop also drops our sessions when we leave
// the bus), so a hung portal keeps our connection for this long at most.
constexpr int kCloseTimeoutMs = 1000;
// A portal that closes a bound session again sooner than this is not given
// another one.
constexpr qint64 kRebindAfterCloseMs = 10000;

// Unique and not guessable, as the Request documentation asks, and a valid
// object path element.
QString new_token() {
  return QStringLiteral("k7m_%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                      QLatin1Char('0'));
}

QString next_connection_name() {
  static int connections = 0;
  return QStringLiteral("k7m-portal-hotkeys-%1").arg(++connections);
}

// Holds the session, the request waited on and the listeners. A QObject of
// its own, so that it can outlive PortalHotkeys for a moment when the owner
// is destroyed from inside one of the listeners.
class PortalClient : public QObject {
  Q_OBJECT

 public:
  PortalClient(const QDBusConnection& bus, QString connection_name, QString app_id)
      : bus_(bus),
        connection_name_(std::move(connection_name)),
        app_id_(std::move(app_id)),
        sender_element_(sender_element(bus)) {}

  ~PortalClient() override { QDBusConnection::disconnectFromBus(connection_name_); }

  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // Listener calls in progress; while one runs, the client is deleted later.
  int busy = 0;

  void bind(std::vector<PortalHotkeys::Shortcut> shortcuts, PortalHotkeys::EventListener on_event,
            PortalHotkeys::BoundListener on_bound) {
    if (stage_ != Stage::Idle) {
      call_bound(on_bound,
                 Error{"the shortcuts are already bound: a portal session binds only once"});
      return;
    }
    if (shortcuts.empty()) {
      call_bound(on_bound, Error{"no shortcuts to bind"});
      return;
    }
    WireShortcuts wire;
    for (const auto& s : shortcuts) {
      if (s.id.empty()) {
        call_bound(on_bound, Error{"a shortcut without an id cannot be bound"});
        return;
      }
      for (const auto& w : wire) {
        if (w.id == QString::fromStdString(s.id)) {
          call_bound(on_bound, Error{"the shortcut id \"" + s.id + "\" is given more than once"});
          return;
        }
      }
      auto trigger = PortalHotkeys::preferred_trigger(s.accelerator);
      if (!trigger) {
        call_bound(on_bound, Error{trigger.error()});
        return;
      }
      wire.push_back({QString::fromStdString(s.id),
                      {{QStringLiteral("description"), QString::fromStdString(s.description)},
                       {QStringLiteral("preferred_trigger"),
                        QString::fromStdString(trigger.value())}}});
    }
    wire_ = std::move(wire);
    on_event_ = std::move(on_event);
    on_bound_ = std::move(on_bound);
    stage_ = Stage::Registering;  // so that a failure to listen is reported

    if (!attach()) return;
    start_round(true);
  }

  // Stops every listener and tells the portal we are gone. Returns whether
  // the client waits for the portal's replies to that; it then deletes
  // itself once they came, or after kCloseTimeoutMs.
  bool shut_down() {
    const Stage was = stage_;
    stage_ = Stage::Closed;
    on_event_ = nullptr;
    on_bound_ = nullptr;
    unsubscribe();
    if (!request_.isEmpty()) {
      const QString request = request_;
      unwatch_request();
      close_object(request, kRequestIface);
    }
    // While CreateSession is unanswered the session may already exist under
    // the path our token predicts.
    const QString session = !session_.isEmpty()               ? session_
                            : was == Stage::CreatingSession ? predicted_session_
                                                            : QString();
    forget_session();
    if (!session.isEmpty()) close_object(session, kSessionIface);
    if (closing_ == 0) return false;
    // Nobody owns the client any more; the application's end takes it along
    // with it should the replies come too late for the event loop.
    setParent(QCoreApplication::instance());
    QTimer::singleShot(kCloseTimeoutMs, this, [this] { deleteLater(); });
    return true;
  }

 private Q_SLOTS:
  void on_response(const QDBusMessage& message) {
    if (request_.isEmpty() || message.path() != request_) return;
    const QVariantList args = message.arguments();
    QVariantMap results;
    if (args.size() < 2 || args[0].metaType() != QMetaType::fromType<uint>() ||
        !read_vardict(args[1], results)) {
      fail("the desktop portal sent a malformed answer");
      return;
    }
    unwatch_request();
    const uint code = args[0].toUInt();
    if (stage_ == Stage::CreatingSession) {
      session_created(code, results);
    } else if (stage_ == Stage::Listing) {
      listed(code, results);
    } else if (stage_ == Stage::Binding) {
      shortcuts_bound(code, results);
    }
  }

  void on_activated(const QDBusMessage& message) { deliver(message, true); }
  void on_deactivated(const QDBusMessage& message) { deliver(message, false); }

  // The user gave a shortcut other keys in the desktop's settings.
  void on_shortcuts_changed(const QDBusMessage& message) {
    if (stage_ != Stage::Bound) return;
    const QVariantList args = message.arguments();
    WireShortcuts reported;
    if (args.size() < 2 || args[0].metaType() != QMetaType::fromType<QDBusObjectPath>() ||
        args[0].value<QDBusObjectPath>().path() != session_ ||
        !read_shortcut_list(args[1], reported)) {
      return;
    }
    auto bound = bound_list(wire_, reported, current_);
    if (bound == current_) return;
    current_ = bound;
    report(std::move(bound));
  }

  // The portal ended the session (Session::Closed): the keys are no longer
  // ours until a new session binds them.
  void on_session_closed(const QDBusMessage& message) {
    if (session_.isEmpty() || message.path() != session_) return;
    forget_session();
    if (stage_ != Stage::Bound) {
      fail("the desktop portal closed the shortcuts session");
      return;
    }
    // A portal that closes every session it makes would otherwise keep us
    // binding in a loop.
    if (last_close_.isValid() && last_close_.elapsed() < kRebindAfterCloseMs) {
      stage_ = Stage::Failed;
      report(Error{"the desktop portal keeps closing the shortcuts session"});
      return;
    }
    last_close_.start();
    start_round(false);
  }

 private:
  enum class Stage {
    Idle,
    Registering,
    Checking,
    CreatingSession,
    Listing,
    Binding,
    Bound,
    Failed,
    Closed
  };

  struct BusyScope {
    explicit BusyScope(PortalClient& c) : client(c) { ++client.busy; }
    ~BusyScope() { --client.busy; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    PortalClient& client;
  };

  static QString sender_element(const QDBusConnection& bus) {
    return bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
  }

  // Subscribed before anything is asked, so that no event of a new session
  // can slip past. The service name restricts them to the portal.
  bool attach() {
    events_connected_ = true;
    if (!bus_.connect(kService, kPath, kShortcutsIface, QStringLiteral("Activated"), this,
                      SLOT(on_activated(QDBusMessage))) ||
        !bus_.connect(kService, kPath, kShortcutsIface, QStringLiteral("Deactivated"), this,
                      SLOT(on_deactivated(QDBusMessage))) ||
        !bus_.connect(kService, kPath, kShortcutsIface, QStringLiteral("ShortcutsChanged"), this,
                      SLOT(on_shortcuts_changed(QDBusMessage)))) {
      fail("cannot listen for the portal's shortcut signals: " + describe(bus_.lastError()));
      return false;
    }
    // The portal is started on demand and may be restarted or crash; a new
    // one knows neither this connection nor its session, and a portal that
    // dies while the user looks at its dialog never answers. The watcher is
    // deleted later only: a listener may end the client from inside the
    // watcher's own signal.
    owner_watcher_ = new QDBusServiceWatcher(kService, bus_,
                                             QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner_watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& old_owner, const QString& new_owner) {
              portal_owner_changed(old_owner, new_owner);
            });
    return true;
  }

  void unsubscribe() {
    if (events_connected_) {
      bus_.disconnect(kService, kPath, kShortcutsIface, QStringLiteral("Activated"), this,
                      SLOT(on_activated(QDBusMessage)));
      bus_.disconnect(kService, kPath, kShortcutsIface, QStringLiteral("Deactivated"), this,
                      SLOT(on_deactivated(QDBusMessage)));
      bus_.disconnect(kService, kPath, kShortcutsIface, QStringLiteral("ShortcutsChanged"), this,
                      SLOT(on_shortcuts_changed(QDBusMessage)));
      events_connected_ = false;
    }
    if (owner_watcher_ != nullptr) {
      owner_watcher_->disconnect(this);
      owner_watcher_->deleteLater();
      owner_watcher_ = nullptr;
    }
  }

  // A new portal gets a new connection. On the old one, the backend behind
  // the portal may still hold the session the old portal made for it, under
  // the very path that the fixed token gives a new one (KDE Plasma 5.27's
  // does, and refuses the new session); and the registry wants to be the
  // first call of a connection.
  bool reconnect() {
    unsubscribe();
    unwatch_request();
    forget_session();
    QDBusConnection::disconnectFromBus(connection_name_);
    connection_name_ = next_connection_name();
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_);
    if (!bus_.isConnected()) {
      stage_ = Stage::Failed;
      report(Error{"cannot connect to the session bus again: " + describe(bus_.lastError())});
      return false;
    }
    sender_element_ = sender_element(bus_);
    stage_ = Stage::Registering;  // so that a failure to listen is reported
    return attach();
  }

  bool waiting() const {
    return stage_ == Stage::Registering || stage_ == Stage::Checking ||
           stage_ == Stage::CreatingSession || stage_ == Stage::Listing ||
           stage_ == Stage::Binding;
  }

  QString request_path(const QString& token) const {
    return kPath + QStringLiteral("/request/") + sender_element_ + QLatin1Char('/') + token;
  }

  void portal_owner_changed(const QString& old_owner, const QString& new_owner) {
    if (stage_ == Stage::Idle || stage_ == Stage::Closed) return;
    // The portal started on demand for our first call, which the bus hands
    // to it: nothing to do again.
    if (old_owner.isEmpty() && (stage_ == Stage::Registering || stage_ == Stage::Checking)) {
      return;
    }
    // Whatever the old portal held went with it; there is nothing to close.
    forget_session();
    unwatch_request();
    ++round_;
    if (new_owner.isEmpty()) {
      const bool was_bound = stage_ == Stage::Bound;
      if (waiting()) {
        fail("the desktop portal left the session bus");
      } else if (was_bound) {
        stage_ = Stage::Failed;
        report(Error{"the desktop portal left the session bus"});
      }
      // A crashed portal comes back when someone asks for it; the desktop
      // has our keys, but nobody passes them on until then.
      if (was_bound && stage_ != Stage::Closed) {
        QDBusMessage start = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("StartServiceByName"));
        start << kService << 0u;
        bus_.asyncCall(start);  // a bus that cannot start it answers with an error: ignored
      }
      return;
    }
    // A new portal (restarted, or replacing the old one) knows neither our
    // connection nor our session: register and bind again.
    if (!reconnect()) return;
    start_round(true);
  }

  // Registers (with an app id) and checks that the portal has global
  // shortcuts before the session; a session the portal closed is made anew
  // on the same connection without either.
  void start_round(bool with_registration) {
    const int round = ++round_;
    unwatch_request();
    if (!with_registration) {
      create_session();
      return;
    }
    if (app_id_.isEmpty()) {
      check_interface(round);
      return;
    }
    stage_ = Stage::Registering;
    // The first call of the connection to this portal, as the registry asks.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kRegistryIface, QStringLiteral("Register"));
    call << app_id_ << QVariantMap{};
    on_reply(call, [this, round](const QDBusMessage& reply) {
      if (round != round_ || stage_ != Stage::Registering) return;
      register_error_.clear();
      if (reply.type() == QDBusMessage::ErrorMessage) {
        if (auto missing = missing_portal(reply)) {
          fail(*missing);
          return;
        }
        // Portals before 1.19.4 have no registry and do not need it. Any
        // other refusal is kept: the portal names it when it refuses the
        // session.
        if (!is_unknown_method(reply.errorName())) register_error_ = one_line(reply.errorMessage());
      }
      check_interface(round);
    });
  }

  // A portal whose desktop has no global shortcuts (GNOME's before 48) does
  // not have the interface at all.
  void check_interface(int round) {
    stage_ = Stage::Checking;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kShortcutsIface << QStringLiteral("version");
    on_reply(get, [this, round](const QDBusMessage& reply) {
      if (round != round_ || stage_ != Stage::Checking) return;
      if (reply.type() == QDBusMessage::ErrorMessage) {
        if (auto missing = missing_portal(reply)) {
          fail(*missing);
        } else {
          fail("the desktop portal has no global shortcuts "
               "(org.freedesktop.portal.GlobalShortcuts): " +
               one_line(reply.errorMessage()));
        }
        return;
      }
      const QVariantList args = reply.arguments();
      const QVariant value =
          args.isEmpty() ? QVariant() : args[0].value<QDBusVariant>().variant();
      if (value.metaType() != QMetaType::fromType<uint>() || value.toUInt() < 1) {
        fail("the desktop portal reports no usable version of its global shortcuts");
        return;
      }
      create_session();
    });
  }

  // Sends `call` without waiting; `done` gets the reply or the error on the
  // main thread, unless the client is gone by then.
  void on_reply(const QDBusMessage& call, std::function<void(const QDBusMessage&)> done) {
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAnswerTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, done = std::move(done)] {
              watcher->deleteLater();
              done(watcher->reply());
            });
  }

  bool watch_request(const QString& path) {
    if (!bus_.connect(kService, path, kRequestIface, QStringLiteral("Response"), this,
                      SLOT(on_response(QDBusMessage)))) {
      return false;
    }
    request_ = path;
    return true;
  }

  void unwatch_request() {
    if (request_.isEmpty()) return;
    bus_.disconnect(kService, request_, kRequestIface, QStringLiteral("Response"), this,
                    SLOT(on_response(QDBusMessage)));
    request_.clear();
  }

  void forget_session() {
    if (session_.isEmpty()) return;
    bus_.disconnect(kService, session_, kSessionIface, QStringLiteral("Closed"), this,
                    SLOT(on_session_closed(QDBusMessage)));
    session_.clear();
  }

  // Subscribes to the Response of the Request object the portal will make
  // for `token`, then calls: a fast portal answers before its method reply.
  // `on_error` gets a method error; by default it fails the binding.
  void send_request(QDBusMessage call, const QString& token, std::string what,
                    std::function<void(const QDBusError&)> on_error = nullptr) {
    const QString predicted = request_path(token);
    if (!watch_request(predicted)) {
      fail(what + ": cannot listen for the portal's answer: " + describe(bus_.lastError()));
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAnswerTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, predicted, what = std::move(what), on_error = std::move(on_error)] {
              watcher->deleteLater();
              // Answered already, or given up: the reply changes nothing.
              if (!waiting() || request_ != predicted) return;
              const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
              if (reply.isError()) {
                unwatch_request();
                if (on_error) {
                  on_error(reply.error());
                } else {
                  fail(what + ": " + describe(reply.error()) + registration_note());
                }
                return;
              }
              // Portals older than 0.9 chose the path themselves.
              const QString actual = reply.value().path();
              if (actual != predicted) {
                unwatch_request();
                if (!watch_request(actual)) {
                  fail(what + ": cannot listen for the portal's answer: " +
                       describe(bus_.lastError()));
                }
              }
            });
  }

  // Why the portal may not know who we are.
  std::string registration_note() const {
    if (register_error_.empty()) return {};
    return " (registering as " + app_id_.toStdString() + " failed: " + register_error_ + ")";
  }

  void create_session() {
    stage_ = Stage::CreatingSession;
    const QString request_token = new_token();
    predicted_session_ = kPath + QStringLiteral("/session/") + sender_element_ +
                         QLatin1Char('/') + kSessionToken;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcutsIface,
                                                       QStringLiteral("CreateSession"));
    // The shortcuts here as well: KDE Plasma 5.27's backend takes them only
    // from CreateSession's options and binds nothing that BindShortcuts
    // lists (Plasma 6.1 changed that); portals that do not know the option
    // drop it.
    call << QVariantMap{{QStringLiteral("handle_token"), request_token},
                        {QStringLiteral("session_handle_token"), kSessionToken},
                        {QStringLiteral("shortcuts"), QVariant::fromValue(wire_)}};
    send_request(std::move(call), request_token, "cannot create a global shortcuts session");
  }

  void session_created(uint code, const QVariantMap& results) {
    if (code != 0) {
      fail(code == 1 ? "the shortcuts session was cancelled by the desktop"
                     : "the desktop refused to create a shortcuts session" + registration_note());
      return;
    }
    // Documented once as "s" and once as "o"; portals send either.
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    QString session;
    if (handle.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
      session = handle.value<QDBusObjectPath>().path();
    } else if (handle.metaType() == QMetaType::fromType<QString>()) {
      session = handle.toString();
    }
    if (!is_object_path(session)) {
      fail("the desktop portal created a shortcuts session without a valid handle");
      return;
    }
    session_ = session;
    bus_.connect(kService, session_, kSessionIface, QStringLiteral("Closed"), this,
                 SLOT(on_session_closed(QDBusMessage)));
    list_shortcuts();
  }

  // A desktop that keeps bindings per application and session token may
  // already have ours, with the keys the user chose; asking it to bind them
  // again would open its settings at every launch (KDE Plasma 5.27 does).
  void list_shortcuts() {
    stage_ = Stage::Listing;
    const QString token = new_token();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcutsIface,
                                                       QStringLiteral("ListShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(session_))
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    send_request(std::move(call), token, "cannot list the shortcuts",
                 [this](const QDBusError&) { bind_shortcuts(); });
  }

  void listed(uint code, const QVariantMap& results) {
    WireShortcuts reported;
    const auto list = results.constFind(QStringLiteral("shortcuts"));
    if (code == 0 && list != results.cend() && read_shortcut_list(*list, reported)) {
      auto bound = bound_list(wire_, reported, {});
      if (bound.size() == static_cast<std::size_t>(wire_.size())) {
        stage_ = Stage::Bound;
        current_ = bound;
        report(std::move(bound));
        return;
      }
    }
    bind_shortcuts();
  }

  void bind_shortcuts() {
    stage_ = Stage::Binding;
    const QString token = new_token();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcutsIface,
                                                       QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(wire_)
         << QString() << QVariantMap{{QStringLiteral("handle_token"), token}};
    send_request(std::move(call), token, "cannot bind the shortcuts");
  }

  void shortcuts_bound(uint code, const QVariantMap& results) {
    if (code == 1) {
      fail("binding the shortcuts was cancelled in the desktop's dialog");
      return;
    }
    if (code != 0) {
      fail(code == 2 ? "the desktop refused the shortcuts"
                     : "the desktop refused the shortcuts (answer " + std::to_string(code) + ")");
      return;
    }
    WireShortcuts reported;
    const auto list = results.constFind(QStringLiteral("shortcuts"));
    if (list != results.cend() && !read_shortcut_list(*list, reported)) {
      fail("the desktop portal sent a malformed list of bound shortcuts");
      return;
    }
    stage_ = Stage::Bound;
    current_ = bound_list(wire_, reported, {});
    report(current_);
  }

  void fail(std::string message) {
    if (!waiting()) return;
    stage_ = Stage::Failed;
    unwatch_request();
    current_.clear();
    report(Error{std::move(message)});
  }

  // The listener may destroy PortalHotkeys; `busy` turns that into a later
  // deletion, so nothing here touches freed memory.
  void report(Result<std::vector<PortalHotkeys::Bound>> result) {
    call_bound(on_bound_, std::move(result));
  }

  // A copy of the listener: it may end this client, and with it on_bound_.
  void call_bound(PortalHotkeys::BoundListener listener,
                  Result<std::vector<PortalHotkeys::Bound>> result) {
    if (!listener) return;
    BusyScope scope(*this);
    listener(std::move(result));
  }

  void deliver(const QDBusMessage& message, bool pressed) {
    if (session_.isEmpty() || !on_event_) return;
    const QVariantList args = message.arguments();
    if (args.size() < 2 || args[0].metaType() != QMetaType::fromType<QDBusObjectPath>() ||
        args[0].value<QDBusObjectPath>().path() != session_ ||
        args[1].metaType() != QMetaType::fromType<QString>()) {
      return;
    }
    const QString id = args[1].toString();
    bool ours = false;
    for (const auto& w : wire_) ours = ours || w.id == id;
    if (!ours) return;
    // A copy: the listener may end this client, and with it on_event_.
    const PortalHotkeys::EventListener listener = on_event_;
    BusyScope scope(*this);
    listener(id.toStdString(), pressed);
  }

  void close_object(const QString& path, const QString& iface) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, path, iface, QStringLiteral("Close"));
    call.setAutoStartService(false);
    ++closing_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCloseTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
      watcher->deleteLater();
      if (--closing_ == 0) deleteLater();
    });
  }

  QDBusConnection bus_;
  QString connection_name_;  // ours alone: see open()
  const QString app_id_;
  std::string register_error_;  // why the registry refused us, if it did
  QString sender_element_;      // our unique name as the portal writes it in paths
  QDBusServiceWatcher* owner_watcher_ = nullptr;
  Stage stage_ = Stage::Idle;
  int round_ = 0;  // one per registration and session; older replies are dropped
  WireShortcuts wire_;
  std::vector<PortalHotkeys::Bound> current_;  // as last reported
  PortalHotkeys::EventListener on_event_;
  PortalHotkeys::BoundListener on_bound_;
  QString request_;            // the Request whose Response we wait for; empty when none
  QString session_;            // our session once the portal confirmed it
  QString predicted_session_;  // where it will be while CreateSession is unanswered
  QElapsedTimer last_close_;   // when the portal last closed a bound session
  bool events_connected_ = false;
  int closing_ = 0;  // Close calls the portal has not answered yet
};

}  // namespace

struct PortalHotkeys::Impl {
  PortalClient* client = nullptr;
};

PortalHotkeys::PortalHotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortalHotkeys::~PortalHotkeys() {
  PortalClient* client = impl_->client;
  if (client->shut_down()) return;
  if (client->busy > 0) {
    client->deleteLater();
  } else {
    delete client;
  }
}

void PortalHotkeys::bind(std::vector<Shortcut> shortcuts, EventListener on_event,
                         BoundListener on_bound) {
  impl_->client->bind(std::move(shortcuts), std::move(on_event), std::move(on_bound));
}

Result<std::unique_ptr<PortalHotkeys>> PortalHotkeys::open(std::string app_id) {
  if (QCoreApplication::instance() == nullptr) {
    return Error{"global shortcuts through the desktop portal need a running Qt application"};
  }
  // A connection of our own: the registry accepts a registration only as a
  // connection's first call to the portal, and Qt's shared connection also
  // serves the accessibility bridge, the tray and whatever else calls first.
  const QString name = next_connection_name();
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  const auto give_up = [&name](std::string text) -> Result<std::unique_ptr<PortalHotkeys>> {
    QDBusConnection::disconnectFromBus(name);
    return Error{std::move(text)};
  };
  if (!bus.isConnected()) {
    std::string text = "no D-Bus session bus, so no desktop portal for global shortcuts";
    const std::string reason = describe(bus.lastError());
    if (!reason.empty()) text += " (" + reason + ")";
    return give_up(text);
  }

  // Whether the portal is there, and has global shortcuts, is its answer
  // to bind(): nothing here waits for it.
  qDBusRegisterMetaType<WireShortcut>();
  qDBusRegisterMetaType<WireShortcuts>();
  auto impl = std::make_unique<Impl>();
  impl->client = new PortalClient(bus, name, QString::fromStdString(app_id));
  return std::unique_ptr<PortalHotkeys>(new PortalHotkeys(std::move(impl)));
}

}  // namespace k7m::shell::qt

#include "hotkeys_portal.moc"
