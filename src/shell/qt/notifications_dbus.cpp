#include "shell/qt/notifications_dbus.h"

#include "shell/atomic_file.h"
#include "shell/common/notification_text.h"
#include "shell/log.h"
#include "shell/qt/xdg_paths.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QBuffer>
#include <QIcon>
#include <QUrl>
#include <QVariantMap>
#include <QWebEngineNotification>
#include <cstdio>
#include <utility>

namespace k7m::shell::qt::notify_detail {

// The "image-data" hint: raw pixels as freedesktop.org's notification protocol
// defines them, signature (iiibiiay).
struct ImageData {
  int width = 0;
  int height = 0;
  int rowstride = 0;
  bool has_alpha = true;
  int bits_per_sample = 8;
  int channels = 4;
  QByteArray data;
};

QDBusArgument& operator<<(QDBusArgument& out, const ImageData& image) {
  out.beginStructure();
  out << image.width << image.height << image.rowstride << image.has_alpha
      << image.bits_per_sample << image.channels << image.data;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, ImageData& image) {
  in.beginStructure();
  in >> image.width >> image.height >> image.rowstride >> image.has_alpha >>
      image.bits_per_sample >> image.channels >> image.data;
  in.endStructure();
  return in;
}

}  // namespace k7m::shell::qt::notify_detail

Q_DECLARE_METATYPE(k7m::shell::qt::notify_detail::ImageData)

namespace k7m::shell::qt {
namespace {

using notify_detail::ImageData;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

// Notification servers draw icons at a few dozen pixels; a bigger image
// only costs bus traffic, and the server's time to take it apart.
constexpr int kMaxImageSide = 64;

QImage to_qimage(const std::optional<Icon>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) {
    return {};
  }
  return QImage(icon->rgba.data(), static_cast<int>(icon->width), static_cast<int>(icon->height),
                static_cast<qsizetype>(icon->width) * 4, QImage::Format_RGBA8888)
      .copy();
}

ImageData image_data(QImage image) {
  if (image.width() > kMaxImageSide || image.height() > kMaxImageSide) {
    image = image.scaled(kMaxImageSide, kMaxImageSide, Qt::KeepAspectRatio,
                         Qt::SmoothTransformation);
  }
  image = image.convertToFormat(QImage::Format_RGBA8888);
  ImageData data;
  data.width = image.width();
  data.height = image.height();
  data.rowstride = static_cast<int>(image.bytesPerLine());
  data.data = QByteArray(reinterpret_cast<const char*>(image.constBits()),
                         static_cast<qsizetype>(image.sizeInBytes()));
  return data;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

DesktopNotifications::DesktopNotifications(QString app_name, QString identifier,
                                           const std::optional<Icon>& fallback_icon,
                                           std::function<void()> on_activated, QObject* parent)
    : QObject(parent),
      app_name_(std::move(app_name)),
      identifier_(std::move(identifier)),
      fallback_icon_(to_qimage(fallback_icon)),
      on_activated_(std::move(on_activated)) {
  qDBusRegisterMetaType<ImageData>();
  // The engine's notifications go before the engine does; what is still on
  // the desktop then would lead nowhere.
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
    before_capabilities_.clear();
    for (const Shown& shown : shown_) {
      if (shown.id != 0) close_on_server(shown.id);
    }
    shown_.clear();
  });
}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::connect_bus() {
  if (connected_) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    unavailable(QStringLiteral("no session bus"));
    return false;
  }
  // Signals of whichever program owns the server's name, now or later.
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(on_action_invoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(on_notification_closed(uint, uint)));
  connected_ = true;
  return true;
}

void DesktopNotifications::present(std::unique_ptr<QWebEngineNotification> notification) {
  if (!notification || !connect_bus()) return;
  if (capabilities_known_) {
    send(std::move(notification));
    return;
  }
  before_capabilities_.push_back(std::move(notification));
  ask_capabilities();
}

void DesktopNotifications::ask_capabilities() {
  if (asking_capabilities_) return;
  asking_capabilities_ = true;
  const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                          QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    asking_capabilities_ = false;
    QDBusPendingReply<QStringList> reply = *w;
    auto waiting = std::move(before_capabilities_);
    before_capabilities_.clear();
    if (reply.isError()) {
      // Asked again with the next notification: a server may start later.
      unavailable(reply.error().message());
      return;
    }
    capabilities_known_ = true;
    body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
    for (auto& notification : waiting) send(std::move(notification));
  });
}

void DesktopNotifications::forget_all() {
  before_capabilities_.clear();
  flood_waiting_.reset();
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->id == 0) {
      // Closed as soon as the server names it.
      it->closed_by_page = true;
      it->page_side.reset();
      ++it;
    } else {
      close_on_server(it->id);
      it = shown_.erase(it);
    }
  }
}

void DesktopNotifications::send(std::unique_ptr<QWebEngineNotification> notification) {
  // A notification with the tag of one still shown replaces it in place.
  // Only a tag does: QWebEngineNotification::matches() takes two empty tags
  // for the same, but the web's rule keeps untagged notifications apart
  // (https://notifications.spec.whatwg.org/#show-steps).
  uint replaces = 0;
  const QString tag = notification->tag();
  auto replaced = shown_.end();
  for (auto it = shown_.begin(); it != shown_.end() && !tag.isEmpty(); ++it) {
    if (it->page_side && it->page_side->tag() == tag &&
        notification->matches(it->page_side.get())) {
      replaced = it;
      break;
    }
  }
  // A flood shares the latest bubble; while the server has not named it
  // yet, only the newest notification waits to take its place.
  if (!pace_.own_bubble(NotificationPace::Clock::now()) && replaced == shown_.end()) {
    for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
      if (!it->page_side) continue;
      if (it->id == 0) {
        flood_waiting_ = std::move(notification);
        return;
      }
      replaced = std::prev(it.base());
      break;
    }
  }
  if (replaced != shown_.end()) {
    replaces = replaced->id;
    if (replaces == 0) {
      // Not named by the server yet: closed as soon as it is.
      replaced->closed_by_page = true;
      replaced->page_side.reset();
    } else {
      shown_.erase(replaced);
    }
  }

  // The installed icon under the identifier, as the desktop entry names it;
  // the embedded one where none is installed. A page's own icon comes first.
  // The embedded one goes as a file, named, not as pixels in every call.
  const bool themed = !identifier_.isEmpty() && QIcon::hasThemeIcon(identifier_);
  QString app_icon = themed ? identifier_ : QString();
  QVariantMap hints;
  if (!identifier_.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), identifier_);
  const QImage page_icon = notification->icon();
  if (!page_icon.isNull()) {
    hints.insert(QStringLiteral("image-data"), QVariant::fromValue(image_data(page_icon)));
  } else if (!themed && !fallback_icon_.isNull()) {
    app_icon = fallback_icon_uri();
    if (app_icon.isEmpty()) {
      hints.insert(QStringLiteral("image-data"), QVariant::fromValue(image_data(fallback_icon_)));
    }
  }

  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  const std::string title = without_bidi_controls(notification->title().toStdString());
  const std::string message = without_bidi_controls(notification->message().toStdString());
  const QString summary = qs(body_markup_ ? title_safe_from_markup(title) : title);
  const QString body = qs(body_markup_ ? escaped_for_markup(message) : message);
  call << app_name_ << replaces << app_icon << summary << body << QStringList{kDefaultAction, QStringLiteral("Открыть")} << hints
       << static_cast<int>(-1);

  QWebEngineNotification* page_side = notification.get();
  const quint64 serial = ++serial_;
  shown_.push_back(Shown{std::move(notification), 0, false, serial});
  connect(page_side, &QWebEngineNotification::closed, this, [this, page_side] {
    // The page closed it (close(), or its document went).
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
      if (it->page_side.get() != page_side) continue;
      if (it->id == 0) {
        it->closed_by_page = true;
      } else {
        close_on_server(it->id);
        // Not deleted inside its own signal.
        it->page_side.release()->deleteLater();
        shown_.erase(it);
      }
      return;
    }
  });

  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, serial](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            QDBusPendingReply<uint> reply = *w;
            auto it = shown_.begin();
            while (it != shown_.end() && it->serial != serial) ++it;
            if (reply.isError()) {
              unavailable(reply.error().message());
              if (it != shown_.end()) shown_.erase(it);
              flood_waiting_.reset();
              return;
            }
            const uint id = reply.value();
            // Replaced or closed by the page, or its page gone, while the
            // server was busy.
            if (it == shown_.end() || it->closed_by_page || !it->page_side) {
              close_on_server(id);
              if (it != shown_.end()) shown_.erase(it);
              return;
            }
            it->id = id;
            it->page_side->show();
            if (flood_waiting_) send(std::move(flood_waiting_));
          });
}

void DesktopNotifications::close_on_server(uint id) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                    QStringLiteral("CloseNotification"));
  call << id;
  QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

std::list<DesktopNotifications::Shown>::iterator DesktopNotifications::find(uint id) {
  auto it = shown_.begin();
  while (it != shown_.end() && (id == 0 || it->id != id)) ++it;
  return it;
}

void DesktopNotifications::on_action_invoked(uint id, const QString& action_key) {
  auto it = find(id);
  if (it == shown_.end() || action_key != kDefaultAction) return;
  it->page_side->click();
  if (on_activated_) on_activated_();
}

void DesktopNotifications::on_notification_closed(uint id, uint /*reason*/) {
  // Expired, dismissed by the user or closed after a click: the page hears
  // of it. One the page closed itself is gone from the list already.
  auto it = find(id);
  if (it == shown_.end()) return;
  auto page_side = std::move(it->page_side);
  shown_.erase(it);
  page_side->close();
}

QString DesktopNotifications::fallback_icon_uri() {
  if (fallback_icon_uri_) return *fallback_icon_uri_;
  fallback_icon_uri_ = QString();
  const std::filesystem::path dir = cache_home() / identifier_.toStdString();
  const std::filesystem::path file = dir / "notification-icon.png";
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  const QImage small = fallback_icon_.width() > kMaxImageSide || fallback_icon_.height() > kMaxImageSide
                           ? fallback_icon_.scaled(kMaxImageSide, kMaxImageSide, Qt::KeepAspectRatio,
                                                   Qt::SmoothTransformation)
                           : fallback_icon_;
  if (identifier_.isEmpty() || !small.save(&buffer, "PNG") || !create_private_directories(dir) ||
      !replace_file_atomically(file, std::string_view(png.constData(), static_cast<std::size_t>(png.size())))) {
    return {};
  }
  fallback_icon_uri_ = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
  return *fallback_icon_uri_;
}

void DesktopNotifications::unavailable(const QString& why) {
  if (told_unavailable_) return;
  told_unavailable_ = true;
  log_line("desktop notifications unavailable: " + why.toStdString());
}

}  // namespace k7m::shell::qt
