// Permission requests differ between Qt versions (6.8 replaced
// featurePermissionRequested with QWebEnginePermission); this is the one
// place that knows.
#pragma once

#include <QUrl>
#include <functional>

#include "shell/shell.h"

class QWebEnginePage;

namespace k7m::shell::qt {

// `decide` gets the kind and the asking origin. QtWebEngine has no prompt of
// its own, so anything but Allow is answered with a denial: leaving the
// request open would hang the page's getUserMedia() forever.
void route_permission_requests(
    QWebEnginePage* page, std::function<PermissionAnswer(PermissionKind, const QUrl&)> decide);

}  // namespace k7m::shell::qt
