#include "shell/qt/qt_window.h"

#include <QAuthenticator>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>
#include <cmath>
#include <string>
#include <utility>

#include "shell/qt/activation_token.h"
#include "shell/qt/notifications_dbus.h"
#include "shell/qt/permission_dialog.h"
#include "shell/qt/permissions_qt.h"
#include "shell/qt/proxy_login_dialog.h"
#include "shell/qt/qt_app.h"
#include "shell/qt/window_frame.h"

namespace k7m::shell::qt {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// The engine's stock context menu offers "View page source" and "Inspect",
// which would open windows of their own; the rest (copy, paste, ...) stays.
class MeetingView : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu* menu = createStandardContextMenu();
    for (auto action : {QWebEnginePage::ViewSource, QWebEnginePage::InspectElement,
                        QWebEnginePage::SavePage, QWebEnginePage::OpenLinkInNewWindow,
                        QWebEnginePage::OpenLinkInNewTab, QWebEnginePage::OpenLinkInNewBackgroundTab,
                        QWebEnginePage::DownloadLinkToDisk, QWebEnginePage::DownloadImageToDisk,
                        QWebEnginePage::DownloadMediaToDisk}) {
      menu->removeAction(pageAction(action));
    }
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(event->globalPos());
  }
};

// The frame the window manager will put around a top-level window, in
// Qt's pixels: asked of the window manager where it answers; otherwise a
// title bar and borders of a usual theme are assumed.
Size expected_frame(qreal dpr) {
  constexpr Size kFrameGuess{2, 32};
  // Window managers answer at once; one that is busy or hung must not hold
  // the start up for long.
  constexpr std::chrono::milliseconds kFrameWait{250};
  const auto asked = requested_frame_extents(kFrameWait);
  if (!asked) return kFrameGuess;
  const auto logical = [dpr](int pixels) {
    return static_cast<std::uint32_t>(std::ceil(pixels / dpr));
  };
  return Size{logical(asked->left + asked->right), logical(asked->top + asked->bottom)};
}

// Chromium's net error codes, which Qt reports as they are, filed into
// domains by their range: -1..-99 internal, -100..-199 connection (TLS
// handshakes and proxies among them), -200..-299 certificate, -300..-399
// HTTP, -800..-899 name resolution; an HTTP status in a domain of its own.
// https://doc.qt.io/qt-6/qwebengineloadinginfo.html#ErrorDomain-enum
LoadFailure load_failure(QWebEngineLoadingInfo::ErrorDomain domain, int code) {
  constexpr int kTimedOut = -7;
  constexpr int kNetworkChanged = -21;
  constexpr int kSslProtocolError = -107;
  constexpr int kSslVersionOrCipherMismatch = -113;
  constexpr int kSslHandshakeNotCompleted = -148;
  constexpr int kEmptyResponse = -324;
  switch (domain) {
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
      if (code == kSslProtocolError || code == kSslVersionOrCipherMismatch ||
          code == kSslHandshakeNotCompleted) {
        return LoadFailure::Certificate;
      }
      return LoadFailure::Network;
    case QWebEngineLoadingInfo::DnsErrorDomain:
      return LoadFailure::Network;
    case QWebEngineLoadingInfo::CertificateErrorDomain:
      return LoadFailure::Certificate;
    case QWebEngineLoadingInfo::InternalErrorDomain:
      // A time-out (of a TLS handshake too) and a network that changed under
      // the load are filed here, beside a cancelled navigation (ERR_ABORTED).
      return code == kTimedOut || code == kNetworkChanged ? LoadFailure::Network
                                                          : LoadFailure::Other;
    case QWebEngineLoadingInfo::HttpErrorDomain:
      // The connection closed without an answer.
      return code == kEmptyResponse ? LoadFailure::Network : LoadFailure::Other;
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
      return code >= 500 ? LoadFailure::ServerError : LoadFailure::Other;
    default:
      return LoadFailure::Other;
  }
}

}  // namespace

// Reports the top level's native events to its window.
class TopLevel : public QWidget {
 public:
  explicit TopLevel(WindowBase& owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Accepting hides a top-level widget; the program lives on in the tray.
    if (owner_.close_requested()) {
      event->ignore();
    } else {
      event->accept();
    }
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    owner_.moved();
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    owner_.resized();
  }
  // Shown, hidden (to the tray), minimised and back: the window comes into
  // the user's view once the show is through, hence the queued report.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    report_shown();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    owner_.window_hidden();
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (windowState().testFlag(Qt::WindowMinimized)) {
      owner_.window_hidden();
    } else {
      report_shown();
    }
  }

 private:
  void report_shown() {
    QMetaObject::invokeMethod(this, [this] { owner_.window_shown(); }, Qt::QueuedConnection);
  }

  WindowBase& owner_;
};

MeetingPage::MeetingPage(QWebEngineProfile* profile, std::function<bool(const QUrl&)> on_navigation,
                         QObject* parent)
    : QWebEnginePage(profile, parent), on_navigation_(std::move(on_navigation)) {}

bool MeetingPage::acceptNavigationRequest(const QUrl& url, NavigationType /*type*/,
                                          bool is_main_frame) {
  // Every top-level step, redirects included, goes through the rule; frames
  // of the page are the page's own business.
  if (!is_main_frame || !on_navigation_) return true;
  return on_navigation_(url);
}

QtWindow::QtWindow(QtApp& app, WindowSpec spec, QWebEngineProfile* profile)
    : WindowBase(app, std::move(spec), kOfflinePageUrl), qt_app_(app) {
  const WindowSpec& s = this->spec();
  widget_ = new TopLevel(*this);
  widget_->setWindowTitle(qs(s.title));
  widget_->setMinimumSize(QSize(static_cast<int>(s.min_width), static_cast<int>(s.min_height)));
  const Size wanted{static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height)};
  widget_->resize(static_cast<int>(wanted.width), static_cast<int>(wanted.height));
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr && s.centered) {
    const QRect area = screen->availableGeometry();
    const window_state::FirstPlacement first = window_state::first_placement(
        wanted,
        Size{static_cast<std::uint32_t>(s.min_width), static_cast<std::uint32_t>(s.min_height)},
        expected_frame(widget_->devicePixelRatioF()),
        MonitorRect{area.x(), area.y(), static_cast<std::uint32_t>(area.width()),
                    static_cast<std::uint32_t>(area.height())});
    widget_->resize(static_cast<int>(first.client.width), static_cast<int>(first.client.height));
    widget_->move(first.outer.x, first.outer.y);
  }

  auto* layout = new QVBoxLayout(widget_);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new MeetingView(widget_);
  layout->addWidget(view_);

  page_ = new MeetingPage(
      profile, [this](const QUrl& url) { return navigation_starting(url_text(url)); }, view_);
  view_->setPage(page_);

  if (!s.init_script.empty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("k7m-bridge"));
    script.setSourceCode(qs(s.init_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);
  }

  connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
    const QUrl url = page_->url();
    const std::string raw = url.toString().toStdString();
    const std::string shown = url.toDisplayString().toStdString();
    title_changed(title.toStdString(), {raw, shown});
  });
  route_permission_requests(
      page_,
      [this](const PermissionRequest& request, std::function<void(bool)> reply) {
        permission_requested(request, std::move(reply));
      },
      [this](const std::string& asker_url, PermissionKind kind) {
        permission_request_withdrawn(asker_url, kind);
      });
  // Qt WebEngine shows no login prompt of its own: a proxy's 407 without
  // this fails the load with the engine's error page. Filled in, or left
  // null to cancel, before the handler returns.
  // https://doc.qt.io/qt-6/qwebenginepage.html#proxyAuthenticationRequired
  connect(page_, &QWebEnginePage::proxyAuthenticationRequired, this,
          [this](const QUrl& /*url*/, QAuthenticator* authenticator, const QString& proxy_host) {
            const auto login = proxy_login_requested(proxy_host.toStdString());
            if (!login) {
              *authenticator = QAuthenticator();
              return;
            }
            authenticator->setUser(qs(login->user));
            authenticator->setPassword(qs(login->password));
          });
  connect(page_, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) {
            new_window_requested(url_text(request.requestedUrl()), request.isUserInitiated());
          });
  connect(page_, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { on_loading_changed(info); });
  // Qt 6.4 lets a top-level navigation to about:blank commit without asking
  // acceptNavigationRequest, so a frame of another site could blank the
  // meeting window with one click; such a page goes back to the one before.
  connect(page_, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    if (url.scheme() != QLatin1String("about") || !page_->history()->canGoBack()) return;
    if (committed_without_asking(url_text(url))) page_->triggerAction(QWebEnginePage::Back);
  });
  // A certificate that is not the service's (a captive portal's, an
  // interceptor's) is never taken: the load fails and is tried again
  // until the service itself answers.
  connect(page_, &QWebEnginePage::certificateError, this,
          [](const QWebEngineCertificateError& error) {
            QWebEngineCertificateError refused = error;
            refused.rejectCertificate();
          });
  // The page's process may be killed (the out-of-memory killer) or crash;
  // the view then stays blank until something loads it again.
  connect(page_, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int /*exit_code*/) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            // Loading from inside the engine's own notification is not safe.
            QMetaObject::invokeMethod(
                this, [this] { engine_failed(EngineFailure::PageProcessGone); },
                Qt::QueuedConnection);
          });
}

QtWindow::~QtWindow() {
  // An open prompt goes unanswered: the page that asked goes too.
  if (prompt_) prompt_->withdraw();
  // The page must go before the profile it belongs to, which the app owns.
  delete widget_;
}

Status QtWindow::open_impl() {
  // Loading starts first: the engine's process start-up overlaps the
  // window's mapping. A native window now, so flags such as always-on-top
  // apply in place later.
  page_->load(QUrl(qs(spec().start_url)));
  widget_->createWinId();
  if (spec().visible) widget_->show();
  page_view_created();
  return {};
}

bool QtWindow::is_minimized() const { return widget_->windowState().testFlag(Qt::WindowMinimized); }

window_state::LiveWindow QtWindow::live_placement() const {
  // The file holds physical pixels; Qt speaks in device-independent ones.
  const qreal dpr = widget_->devicePixelRatioF();
  window_state::LiveWindow live;
  live.inner = Size{static_cast<std::uint32_t>(std::max(0, widget_->width()) * dpr),
                    static_cast<std::uint32_t>(std::max(0, widget_->height()) * dpr)};
  live.outer = Position{static_cast<std::int32_t>(widget_->x() * dpr),
                        static_cast<std::int32_t>(widget_->y() * dpr)};
  live.minimized = is_minimized();
  live.maximized = widget_->windowState().testFlag(Qt::WindowMaximized);
  live.visible = widget_->isVisible();
  live.decorated = !(widget_->windowFlags() & Qt::FramelessWindowHint);
  live.fullscreen = widget_->isFullScreen();
  // A Wayland client is never told where its window is; Qt reports 0,0.
  live.position_known = !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  return live;
}

void QtWindow::apply_placement(const window_state::Placement& placement) {
  const qreal dpr = widget_->devicePixelRatioF();
  // Applying what the window already has is left out: a move of a native
  // window that is not framed yet would shift it by the frame's size.
  // A Wayland client cannot place its window; the position stays in the
  // file for a session that can.
  const bool placeable = !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
  if (placement.position && placeable) {
    const QPoint target(static_cast<int>(placement.position->x / dpr),
                        static_cast<int>(placement.position->y / dpr));
    if (widget_->pos() != target) widget_->move(target);
  }
  if (placement.size) {
    const QSize target(static_cast<int>(placement.size->width / dpr),
                       static_cast<int>(placement.size->height / dpr));
    if (widget_->size() != target) widget_->resize(target);
  }
}

Status QtWindow::show() {
  widget_->show();
  return {};
}

Status QtWindow::hide_impl() {
  widget_->hide();
  return {};
}

Status QtWindow::show_minimized_impl() {
  widget_->showMinimized();
  return {};
}

Status QtWindow::unminimize() {
  if (is_minimized()) widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
  return {};
}

Status QtWindow::set_focus() {
  widget_->raise();
  activate_with_token(shell_app().take_activation_token(), [this] { widget_->activateWindow(); });
  return {};
}

Status QtWindow::set_always_on_top(bool on_top) {
  // Wayland leaves stacking to the compositor; xdg-shell has no request for
  // it (https://wayland.app/protocols/xdg-shell).
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    return Error{"Wayland compositors do not let a program keep its window on top"};
  }
  // Through the QWindow: QWidget::setWindowFlag would unmap and remap the
  // window, which loses its place and flickers.
  QWindow* handle = widget_->windowHandle();
  if (handle == nullptr) return Error{"the window has no native handle"};
  handle->setFlag(Qt::WindowStaysOnTopHint, on_top);
  return {};
}

Status QtWindow::set_title(const std::string& title) {
  widget_->setWindowTitle(qs(title));
  return {};
}

Status QtWindow::eval_script(std::string script) {
  // Queued behind the current event; Qt delivers posted events in the order
  // they were posted, which keeps a press ahead of its release.
  const bool posted = QMetaObject::invokeMethod(
      this, [this, script = std::move(script)] { run_page_script(script); },
      Qt::QueuedConnection);
  if (!posted) return Error{"cannot hand the script to the main thread"};
  return {};
}

Status QtWindow::run_script_impl(const std::string& script) {
  page_->runJavaScript(qs(script));
  return {};
}

void QtWindow::run_later_impl(std::chrono::milliseconds delay, std::function<void()> task) {
  // With this window as the context, a timer still running goes with it.
  QTimer::singleShot(delay, this, std::move(task));
}

void QtWindow::page_replaced_impl() {
  // Qt 6.4 does not close a page's notifications when its document goes;
  // a click on one of them would raise the window for a page that is gone.
  if (DesktopNotifications* notifications = qt_app_.notifications()) notifications->forget_all();
}

void QtWindow::set_page_visible_impl(bool visible) {
  // The view already does the same when it is hidden, shown or minimised
  // ("managed automatically by the view according to its own visibility",
  // QWebEnginePage::visible); said here too, so that the rule is the
  // shell's and not one version's habit.
  // https://doc.qt.io/qt-6/qwebenginepage.html#visible-prop
  if (page_->isVisible() != visible) page_->setVisible(visible);
}

Status QtWindow::load_impl(const std::string& url) {
  page_->load(QUrl(qs(url)));
  return {};
}

Status QtWindow::load_offline_page_impl() {
  page_->load(QUrl(QString::fromLatin1(kOfflinePageUrl)));
  return {};
}

Status QtWindow::show_permission_prompt_impl(const PermissionPrompt& prompt,
                                             std::function<void(PromptChoice)> answered) {
  close_permission_prompt_impl();
  // A child of the window: transient for it, placed over it by the window
  // manager, gone with it. Never activated here (see PermissionDialog).
  prompt_ = new PermissionDialog(widget_, prompt, std::move(answered));
  prompt_->adjustSize();
  // Placed by us, not by the window manager, which would centre it on the
  // window, under the pointer that made the page ask.
  if (QScreen* screen = widget_->screen()) {
    const QRect area = screen->availableGeometry();
    const QRect frame = widget_->frameGeometry();
    const QSize size = prompt_->frameSize().expandedTo(prompt_->size());
    const QPoint pointer = QCursor::pos(screen);
    const Position at = place_prompt(
        MonitorRect{frame.x(), frame.y(), static_cast<std::uint32_t>(frame.width()),
                    static_cast<std::uint32_t>(frame.height())},
        Size{static_cast<std::uint32_t>(size.width()), static_cast<std::uint32_t>(size.height())},
        Position{pointer.x(), pointer.y()},
        MonitorRect{area.x(), area.y(), static_cast<std::uint32_t>(area.width()),
                    static_cast<std::uint32_t>(area.height())});
    prompt_->move(at.x, at.y);
  }
  prompt_->show();
  return {};
}

std::optional<ProxyLogin> QtWindow::ask_proxy_login_impl(const ProxyLoginPrompt& prompt) {
  return ask_proxy_login(widget_, prompt);
}

void QtWindow::close_permission_prompt_impl() {
  if (prompt_) prompt_->withdraw();
  prompt_ = nullptr;
}

Status QtWindow::recreate_engine_impl() {
  // The engine's browser side lives in this process; only its page
  // processes can go, and a load starts a new one.
  return load_impl(spec().start_url);
}

void QtWindow::on_loading_changed(const QWebEngineLoadingInfo& info) {
  const std::string url = url_text(info.url());
  const auto domain = info.errorDomain();
  const int code = info.errorCode();
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !info.isErrorPage()) {
    // The engine shows a server's 5xx page as a load like any other.
    if (domain == QWebEngineLoadingInfo::HttpStatusCodeDomain && code >= 500) {
      load_failed(url, LoadFailure::ServerError, "HTTP " + std::to_string(code));
    } else {
      load_succeeded(url);
    }
    return;
  }
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
  // A net error's text is its name (net::ERR_TIMED_OUT); for an HTTP status
  // the engine gives its error page's template instead.
  const QString text = info.errorString();
  std::string detail;
  if (domain == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
    detail = "HTTP " + std::to_string(code);
  } else if (!text.isEmpty() && !text.contains(QLatin1Char('<'))) {
    detail = text.toStdString();
  } else {
    detail = "net error " + std::to_string(code);
  }
  load_failed(url, load_failure(domain, code), detail);
}

}  // namespace k7m::shell::qt
