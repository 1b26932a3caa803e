#include "shell/qt/permissions_qt.h"

#include <QWebEnginePage>
#include <QtGlobal>
#include <vector>

#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif

namespace k7m::shell::qt {
namespace {

// A combined audio+video request is granted only when each part would be.
bool all_allowed(const std::vector<PermissionKind>& kinds, const QUrl& origin,
                 const std::function<PermissionAnswer(PermissionKind, const QUrl&)>& decide) {
  for (PermissionKind kind : kinds) {
    if (decide(kind, origin) != PermissionAnswer::Allow) return false;
  }
  return !kinds.empty();
}

}  // namespace

#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)

void route_permission_requests(
    QWebEnginePage* page, std::function<PermissionAnswer(PermissionKind, const QUrl&)> decide) {
  QObject::connect(page, &QWebEnginePage::permissionRequested, page,
                   [decide = std::move(decide)](QWebEnginePermission permission) {
                     using T = QWebEnginePermission::PermissionType;
                     std::vector<PermissionKind> kinds;
                     switch (permission.permissionType()) {
                       case T::MediaAudioCapture: kinds = {PermissionKind::Microphone}; break;
                       case T::MediaVideoCapture: kinds = {PermissionKind::Camera}; break;
                       case T::MediaAudioVideoCapture:
                         kinds = {PermissionKind::Microphone, PermissionKind::Camera};
                         break;
                       case T::Geolocation: kinds = {PermissionKind::Geolocation}; break;
                       case T::Notifications: kinds = {PermissionKind::Notifications}; break;
                       case T::ClipboardReadWrite: kinds = {PermissionKind::ClipboardRead}; break;
                       case T::LocalFontsAccess: kinds = {PermissionKind::LocalFonts}; break;
                       default: kinds = {PermissionKind::Other}; break;
                     }
                     if (all_allowed(kinds, permission.origin(), decide)) {
                       permission.grant();
                     } else {
                       permission.deny();
                     }
                   });
}

#else

void route_permission_requests(
    QWebEnginePage* page, std::function<PermissionAnswer(PermissionKind, const QUrl&)> decide) {
  QObject::connect(
      page, &QWebEnginePage::featurePermissionRequested, page,
      [page, decide = std::move(decide)](const QUrl& origin, QWebEnginePage::Feature feature) {
        std::vector<PermissionKind> kinds;
        switch (feature) {
          case QWebEnginePage::MediaAudioCapture: kinds = {PermissionKind::Microphone}; break;
          case QWebEnginePage::MediaVideoCapture: kinds = {PermissionKind::Camera}; break;
          case QWebEnginePage::MediaAudioVideoCapture:
            kinds = {PermissionKind::Microphone, PermissionKind::Camera};
            break;
          case QWebEnginePage::Geolocation: kinds = {PermissionKind::Geolocation}; break;
          case QWebEnginePage::Notifications: kinds = {PermissionKind::Notifications}; break;
          default: kinds = {PermissionKind::Other}; break;
        }
        page->setFeaturePermission(origin, feature,
                                   all_allowed(kinds, origin, decide)
                                       ? QWebEnginePage::PermissionGrantedByUser
                                       : QWebEnginePage::PermissionDeniedByUser);
      });
}

#endif

}  // namespace k7m::shell::qt
