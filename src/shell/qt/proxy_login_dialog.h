// The proxy's login prompt on Qt: a small modal dialog over the meeting
// window that shows the shared layer's question and returns what the user
// typed. Unlike the permission prompt it blocks: Qt WebEngine wants the
// login filled in before its proxyAuthenticationRequired handler returns
// (https://doc.qt.io/qt-6/qwebenginepage.html#proxyAuthenticationRequired),
// and the page cannot load without it anyway.
#pragma once

#include <optional>

#include "shell/common/proxy_logins.h"

class QWidget;

namespace k7m::shell::qt {

// Runs the dialog over `parent` (QDialog::exec) and returns the login, or
// nothing when the user cancelled.
std::optional<ProxyLogin> ask_proxy_login(QWidget* parent, const ProxyLoginPrompt& prompt);

}  // namespace k7m::shell::qt
