// What the desktop portal's messages hold, and what its errors mean, for
// the global shortcuts client (hotkeys_portal.cpp): the a(sa{sv}) shortcut
// lists, vardicts, object paths and error texts. Only for src/shell/qt/.
#pragma once

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>
#include <string>
#include <vector>

#include "shell/qt/hotkeys_portal.h"

namespace k7m::shell::qt::portal_wire {

// One element of the portal's a(sa{sv}) shortcut lists: an id and a vardict.
struct Shortcut {
  QString id;
  QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& s);
const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& s);

using Shortcuts = QList<Shortcut>;

// Texts from the portal end up in a one-line message on standard error.
std::string one_line(const QString& text);
std::string describe(const QDBusError& error);

// The portal fills the path in from our tokens; a handle it sends back goes
// into later calls, so it has to be a path QtDBus can marshal.
bool is_object_path(const QString& path);

// Complex values inside a received message stay marshalled until asked for.
bool read_vardict(const QVariant& value, QVariantMap& out);
bool read_shortcut_list(const QVariant& value, Shortcuts& out);

// A shortcut list as the portal reports it: (id, trigger_description) in
// the order of `asked`, for the ids asked for only; `previous` supplies the
// ones a partial list (ShortcutsChanged) leaves out.
std::vector<PortalHotkeys::Bound> bound_list(const Shortcuts& asked, const Shortcuts& reported,
                                             const std::vector<PortalHotkeys::Bound>& previous);

// A portal without the interface or method asked for.
bool is_unknown_method(const QString& error_name);

// What a failed first call to the portal says about the portal: nothing
// there, not startable or not answering; nothing for any other error.
std::optional<std::string> missing_portal(const QDBusMessage& reply);

}  // namespace k7m::shell::qt::portal_wire

Q_DECLARE_METATYPE(k7m::shell::qt::portal_wire::Shortcut)
