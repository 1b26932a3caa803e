#include "shell/qt/qt_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEngineNotification>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "shell/atomic_file.h"
#include "shell/qt/activation_token.h"
#include "shell/qt/clipboard_x11.h"
#include "shell/qt/linux_components.h"
#include "shell/qt/network_watch.h"
#include "shell/qt/notifications_dbus.h"
#include "shell/qt/qt_tray.h"
#include "shell/qt/qt_window.h"
#include "shell/qt/xdg_paths.h"
#include "shell/common/browser.h"
#include "shell/common/graphics.h"
#include "shell/common/state_file.h"
#include "shell/log.h"

namespace k7m::assets {
extern const std::string_view kDefaultIconPng;
}

namespace k7m::shell::qt {
namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
  const char byte = 1;
  // Only async-signal-safe work here; the event loop does the rest.
  [[maybe_unused]] auto ignored = ::write(g_signal_pipe[1], &byte, 1);
}

class OfflinePageHandler : public QWebEngineUrlSchemeHandler {
 public:
  OfflinePageHandler(std::string_view page, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent),
        page_(QByteArray(page.data(), static_cast<qsizetype>(page.size()))) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    if (job->requestUrl().path() != QLatin1String("/index.html")) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* body = new QBuffer(job);
    body->setData(page_);
    body->open(QIODevice::ReadOnly);
    job->reply("text/html;charset=utf-8", body);
  }

 private:
  QByteArray page_;
};

class XdgUrlOpener : public UrlOpener {
 public:
  Status open_url(const std::string& url) override {
    // xdg-open hands the URL to the desktop's default handler. It gets the
    // URL as one argv element, never through a shell.
    auto* open = new QProcess(QCoreApplication::instance());
    open->setProgram(QStringLiteral("xdg-open"));
    open->setArguments({QString::fromStdString(url)});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment.value(QLatin1String(kActivationVariable)).isEmpty()) {
      environment.remove(QLatin1String(kActivationVariable));
    }
    open->setProcessEnvironment(environment);
    // Its own output is the desktop's business, not the program's.
    open->setStandardOutputFile(QProcess::nullDevice());
    open->setStandardErrorFile(QProcess::nullDevice());
    // xdg-open says with its exit status whether a handler took the URL
    // (xdg-open(1): 3 no tool found, 4 the action failed), which a detached
    // start never hears of: it is watched without waiting for it.
    QObject::connect(open, &QProcess::finished, open,
                     [open, url](int code, QProcess::ExitStatus status) {
                       if (status == QProcess::CrashExit) {
                         report_browser_failure(url, "xdg-open ended abnormally");
                       } else if (code != 0) {
                         report_browser_failure(
                             url, "xdg-open exited with status " + std::to_string(code));
                       }
                       open->deleteLater();
                     });
    open->start();
    if (!open->waitForStarted()) {
      delete open;
      return Error{"cannot start xdg-open"};
    }
    return {};
  }
};

class QtClipboard : public Clipboard {
 public:
  QtClipboard() {
    // On X11 QClipboard waits for the owner on the main thread (about 15 s
    // for one that never answers), so reads go through a reader of our own
    // there. Other platforms keep QClipboard and whatever wait it has.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      x11_ = std::make_unique<X11ClipboardReader>();
    }
  }

  void read_text(std::function<void(Result<std::string>)> done) override {
    if (x11_) {
      x11_->read(std::move(done));
      return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
      done(Error{"no clipboard"});
      return;
    }
    done(clipboard->text(QClipboard::Clipboard).toStdString());
  }

 private:
  std::unique_ptr<X11ClipboardReader> x11_;
};

// ---- engine settings ------------------------------------------------------
// Each setting here was measured side by side with the engine's defaults
// (bench/client_vs_bare.py; bench/README.md has the figures) and keeps a
// WebRTC call in the page working.

// Whether the user picked how Qt Quick draws (environment variables of the
// "Scene Graph Adaptations" page, https://doc.qt.io/qt-6/qtquick-visualcanvas-adaptations.html).
bool user_chose_graphics() {
  for (const char* name : {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_RHI_BACKEND"}) {
    if (qEnvironmentVariableIsSet(name)) return true;
  }
  return false;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Software drawing, unless the machine has a GPU or the settings file asks
// for the GPU path (shell/common/graphics.h). The variables Qt documents
// outrank both: with one of them set Qt chooses as it would, OpenGL included.
bool draws_in_software(const AppContext& context) {
  const GraphicsSetting setting = load_graphics_setting(context.graphics);
  if (user_chose_graphics()) return false;
  const GraphicsEnvironment environment{environment_value("LIBGL_ALWAYS_SOFTWARE"),
                                        environment_value("GALLIUM_DRIVER")};
  return choose_drawing(setting, "/", environment).drawing == Drawing::Software;
}

// Keeps Qt's X11 platform plugin from loading OpenGL while the engine starts.
// The plugin reads QT_XCB_GL_INTEGRATION once, when something first asks
// about OpenGL (the engine does as it starts), and keeps the answer for the
// process. The variable is taken out again once the engine runs, so that
// programs started later (the browser through xdg-open) inherit the user's
// environment, not ours; a value the user set is left alone.
class NoOpenGlWhileEngineStarts {
 public:
  explicit NoOpenGlWhileEngineStarts(bool active)
      : active_(active && !qEnvironmentVariableIsSet(kName)) {
    if (active_) qputenv(kName, "none");
  }
  ~NoOpenGlWhileEngineStarts() { restore(); }
  NoOpenGlWhileEngineStarts(const NoOpenGlWhileEngineStarts&) = delete;
  NoOpenGlWhileEngineStarts& operator=(const NoOpenGlWhileEngineStarts&) = delete;

  // The engine's threads run by now. Removing a variable only moves
  // pointers down inside the environment array and frees nothing, so a
  // thread reading the environment meanwhile never touches freed memory;
  // adding one (the constructor) may reallocate the array, which is why
  // that happens before QApplication and the engine start any thread.
  void restore() {
    if (active_) qunsetenv(kName);
    active_ = false;
  }

 private:
  static constexpr const char* kName = "QT_XCB_GL_INTEGRATION";
  bool active_;
};

// Drawing without OpenGL, Qt warns at every start that it found no OpenGL
// context and no graphics backend for the engine, and the engine prints its
// whole graphics set-up: true, meant, and alarming to anyone reading the
// output. Only those go; QT_LOGGING_RULES still brings the set-up back (it
// outranks rules a program sets: "Logging Rules" in
// https://doc.qt.io/qt-6/qloggingcategory.html).
QtMessageHandler g_next_handler = nullptr;

void drop_expected_graphics_messages(QtMsgType type, const QMessageLogContext& context,
                                     const QString& message) {
  if (type == QtWarningMsg &&
      (message.startsWith(QLatin1String("QXcbIntegration: Cannot create platform OpenGL context")) ||
       message.trimmed() == QLatin1String("No suitable graphics backend found"))) {
    return;
  }
  // Qt hands back its default handler when no other was installed
  // (https://doc.qt.io/qt-6/qtlogging.html#qInstallMessageHandler).
  if (g_next_handler != nullptr) g_next_handler(type, context, message);
}

void quiet_expected_graphics_messages() {
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  g_next_handler = qInstallMessageHandler(&drop_expected_graphics_messages);
}

}  // namespace

// ---- application --------------------------------------------------------

QtApp::QtApp(int argc, char** argv, AppContext context, SetupStep setup)
    : AppBase(std::move(context), std::move(setup)), argc_(argc) {
  // Before Qt and the engine start their threads.
  reserve_activation_variable();
  register_local_scheme();
  const bool software = draws_in_software(this->context());
  NoOpenGlWhileEngineStarts no_opengl(software);
  apply_drawing(software);
  start_qt(argv);
  make_profile();
  no_opengl.restore();
  route_notifications();
  watch_termination_signals();
  new NetworkWatch([this] { network_may_be_back(); }, this);
}

void QtApp::register_local_scheme() {
  // Custom schemes must be known before the engine starts.
  QWebEngineUrlScheme scheme(kLocalScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void QtApp::apply_drawing(bool software) {
  // Without a GPU the meeting page is drawn in software: Qt Quick's software
  // renderer and Chromium's software compositor (which Qt WebEngine picks
  // for it), with no OpenGL driver in the process. Compared with OpenGL on
  // Mesa's llvmpipe that takes about 100 MiB off the process tree, makes
  // the idle call page's CPU a quarter and gets the first frame and the
  // page sooner (bench/README.md). With a GPU, or a user who sets one of
  // the variables above, Qt's usual choice: OpenGL. The Qt pages behind it:
  // https://doc.qt.io/qt-6/qquickwindow.html#setGraphicsApi and "Scene Graph
  // Adaptations" (link above).
  if (software) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    quiet_expected_graphics_messages();
  } else {
    // Qt WebEngine draws through OpenGL contexts shared with the window's.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
}

void QtApp::start_qt(char** argv) {
  qapp_ = std::make_unique<QApplication>(argc_, argv);
  const AppContext& ctx = context();
  QGuiApplication::setDesktopFileName(QString::fromStdString(ctx.identifier));
  // A tray program lives on with its window hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  // An installed copy finds its icon in the desktop's icon theme under the
  // identifier, in every size installed; the embedded one serves otherwise.
  if (ctx.default_icon) {
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromStdString(ctx.identifier),
                                                 to_qicon(*ctx.default_icon)));
  }
}

void QtApp::make_profile() {
  const AppContext& ctx = context();
  const std::filesystem::path data = data_home() / ctx.identifier;
  // The sign-in and the sites' storage live there: a folder that cannot be
  // made explains a sign-in that does not last.
  if (Status made = create_private_directories(data); !made) {
    log_line("cannot make the web profile's folder: " + made.error());
  }
  profile_ = new QWebEngineProfile(QString::fromStdString(ctx.identifier), this);
  profile_->setPersistentStoragePath(QString::fromStdString((data / "webengine").string()));
  profile_->setCachePath(
      QString::fromStdString((cache_home() / ctx.identifier / "webengine").string()));
  QWebEngineSettings* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
  // Screen sharing (getDisplayMedia) is off in QtWebEngine unless enabled;
  // each page still needs the user's yes in the window's prompt.
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  // The window's prompt remembers answers for the run; the engine must not
  // keep them beyond it.
  profile_->setPersistentPermissionsPolicy(
      QWebEngineProfile::PersistentPermissionsPolicy::AskEveryTime);
#endif
  profile_->installUrlSchemeHandler(kLocalScheme, new OfflinePageHandler(ctx.offline_page, profile_));
}

void QtApp::route_notifications() {
  // The page's notifications on the desktop; a click on one brings the
  // window forward.
  const AppContext& ctx = context();
  auto* notifications = notifications_ = new DesktopNotifications(
      QString::fromStdString(ctx.product_name), QString::fromStdString(ctx.identifier),
      ctx.default_icon,
      [this] {
        const std::vector<WindowBase*> all = windows();
        if (!all.empty()) all.front()->notification_clicked();
      },
      this);
  profile_->setNotificationPresenter(
      [notifications](std::unique_ptr<QWebEngineNotification> notification) {
        notifications->present(std::move(notification));
      });
}

QtApp::~QtApp() {
  // The windows, the tray and the components go while Qt still stands; the
  // pages before the profile they belong to.
  tear_down();
  // The notifications hold the page's notification objects and a bus
  // connection, the signal notifier a descriptor Qt watches: both go before
  // the profile and QApplication, not after them with this QObject's
  // children.
  delete notifications_;
  notifications_ = nullptr;
  delete signal_notifier_;
  signal_notifier_ = nullptr;
  delete profile_;
  profile_ = nullptr;
  qapp_.reset();
}

std::vector<MonitorRect> QtApp::monitors_impl() {
  std::vector<MonitorRect> out;
  for (QScreen* screen : QGuiApplication::screens()) {
    const qreal dpr = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    out.push_back(MonitorRect{static_cast<std::int32_t>(g.x() * dpr),
                              static_cast<std::int32_t>(g.y() * dpr),
                              static_cast<std::uint32_t>(g.width() * dpr),
                              static_cast<std::uint32_t>(g.height() * dpr)});
  }
  return out;
}

std::unique_ptr<UrlOpener> QtApp::make_url_opener_impl() { return std::make_unique<XdgUrlOpener>(); }
std::unique_ptr<Clipboard> QtApp::make_clipboard_impl() { return std::make_unique<QtClipboard>(); }
std::unique_ptr<Hotkeys> QtApp::make_hotkeys_impl() {
  return make_hotkeys(*this, context().identifier);
}

Result<std::filesystem::path> QtApp::state_directory_impl() {
  return state_home() / context().identifier;
}

std::unique_ptr<LoginItem> QtApp::make_login_item_impl(const std::vector<std::string>& args) {
  return make_login_item(context(), args);
}

std::unique_ptr<Tray> QtApp::make_tray_impl() { return std::make_unique<QtTray>(*this); }

Result<std::unique_ptr<WindowBase>> QtApp::create_window_impl(WindowSpec spec) {
  return std::unique_ptr<WindowBase>(std::make_unique<QtWindow>(*this, std::move(spec), profile_));
}

int QtApp::run_loop_impl(std::function<void()> when_ready) {
  QTimer::singleShot(0, this, std::move(when_ready));
  return qapp_->exec();
}

void QtApp::quit_loop_impl(int status) { qapp_->exit(status); }

void QtApp::watch_termination_signals() {
  // A desktop session ends its programs with SIGTERM at logout; that takes
  // the same way out as the quit command, so placement survives.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// ---- builder ------------------------------------------------------------

namespace {

class QtAppBuilder final : public AppBuilderBase {
 public:
  QtAppBuilder(int argc, char** argv) : argc_(argc), argv_(argv) {}

 protected:
  std::unique_ptr<SingleInstance> acquire_single_instance_impl(const AppContext& context) override {
    return acquire_single_instance(context.identifier, argc_, argv_);
  }
  Result<std::unique_ptr<AppBase>> make_app_impl(AppContext context, SetupStep setup) override {
    return std::unique_ptr<AppBase>(
        std::make_unique<QtApp>(argc_, argv_, std::move(context), std::move(setup)));
  }

 private:
  int argc_;
  char** argv_;
};

}  // namespace

std::unique_ptr<AppBuilder> create_app_builder(int argc, char** argv) {
  return std::make_unique<QtAppBuilder>(argc, argv);
}

std::optional<Icon> load_default_icon() {
  const auto& png = assets::kDefaultIconPng;
  QImage image = QImage::fromData(reinterpret_cast<const uchar*>(png.data()),
                                  static_cast<int>(png.size()), "PNG");
  if (image.isNull()) return std::nullopt;
  image = image.convertToFormat(QImage::Format_RGBA8888);
  Icon icon;
  icon.width = static_cast<std::uint32_t>(image.width());
  icon.height = static_cast<std::uint32_t>(image.height());
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = image.constScanLine(y);
    std::copy(line, line + icon.width * 4, icon.rgba.begin() + static_cast<std::ptrdiff_t>(y) * icon.width * 4);
  }
  return icon;
}

}  // namespace k7m::shell::qt

namespace k7m::shell {
std::unique_ptr<AppBuilder> create_app_builder(int argc, char** argv) {
  return qt::create_app_builder(argc, argv);
}
std::optional<Icon> load_default_icon() { return qt::load_default_icon(); }
}  // namespace k7m::shell
