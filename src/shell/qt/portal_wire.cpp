#include "shell/qt/portal_wire.h"

#include <QDBusObjectPath>

namespace k7m::shell::qt::portal_wire {

QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& s) {
  arg.beginStructure();
  arg << s.id << s.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& s) {
  arg.beginStructure();
  arg >> s.id >> s.properties;
  arg.endStructure();
  return arg;
}

std::string one_line(const QString& text) {
  std::string out = text.toStdString();
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return out;
}

std::string describe(const QDBusError& error) {
  std::string text = one_line(error.message());
  if (text.empty()) text = one_line(error.name());
  return text;
}

bool is_object_path(const QString& path) {
  if (!path.startsWith(QLatin1Char('/'))) return false;
  if (path.size() == 1) return true;
  if (path.endsWith(QLatin1Char('/'))) return false;
  QChar previous;
  for (const QChar c : path) {
    const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                    (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                    (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                    c == QLatin1Char('/');
    if (!ok || (c == QLatin1Char('/') && previous == QLatin1Char('/'))) return false;
    previous = c;
  }
  return true;
}

bool read_vardict(const QVariant& value, QVariantMap& out) {
  if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
    out = value.toMap();
    return true;
  }
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return false;
  const auto arg = value.value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String("a{sv}")) return false;
  arg >> out;
  return true;
}

bool read_shortcut_list(const QVariant& value, Shortcuts& out) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return false;
  const auto arg = value.value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String("a(sa{sv})")) return false;
  arg >> out;
  return true;
}

std::vector<PortalHotkeys::Bound> bound_list(const Shortcuts& asked,
                                             const Shortcuts& reported,
                                             const std::vector<PortalHotkeys::Bound>& previous) {
  std::vector<PortalHotkeys::Bound> bound;
  for (const auto& a : asked) {
    const std::string id = a.id.toStdString();
    bool found = false;
    for (const auto& r : reported) {
      if (r.id != a.id) continue;
      const QVariant trigger = r.properties.value(QStringLiteral("trigger_description"));
      bound.push_back({id, trigger.metaType() == QMetaType::fromType<QString>()
                               ? trigger.toString().toStdString()
                               : std::string()});
      found = true;
      break;
    }
    if (found) continue;
    for (const auto& p : previous) {
      if (p.id == id) bound.push_back(p);
    }
  }
  return bound;
}

bool is_unknown_method(const QString& error_name) {
  return error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
         error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
}

std::optional<std::string> missing_portal(const QDBusMessage& reply) {
  const QString name = reply.errorName();
  const std::string detail = one_line(reply.errorMessage());
  if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return "no desktop portal (org.freedesktop.portal.Desktop) on the session bus";
  }
  if (name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."))) {
    return "the desktop portal could not be started: " + detail;
  }
  if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
      name == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
    return "the desktop portal does not answer: " + detail;
  }
  return std::nullopt;
}

}  // namespace k7m::shell::qt::portal_wire
