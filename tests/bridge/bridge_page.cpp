#include "bridge_page.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <gtest/gtest.h>

#include <string_view>

#include "build_config.h"

namespace k7m::assets {
extern const std::string_view kBridgeScript;
}

namespace k7m::test {
namespace {

// Wraps the engine's own title setter; inserted before the bridge so the
// bridge captures the wrapper and every write, the bridge's included, counts.
constexpr char kTitleWriteCounter[] = R"JS(
(function () {
  "use strict";
  var descriptor = Object.getOwnPropertyDescriptor(Document.prototype, "title");
  var writes = 0;
  Object.defineProperty(Document.prototype, "title", {
    get: descriptor.get,
    set: function (value) { writes++; Reflect.apply(descriptor.set, this, [value]); },
    configurable: true
  });
  Object.defineProperty(window, "__testTitleWrites", { get: function () { return writes; } });
})();
)JS";

QWebEngineScript documentCreationScript(const QString& name, const QString& source,
                                        bool every_frame) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(every_frame);
  return script;
}

}  // namespace

BridgePage::BridgePage(PageOptions options)
    // A profile without a storage name is off the record: nothing of one
    // test's page (cache, storage) can reach the next.
    : profile_(std::make_unique<QWebEngineProfile>()),
      page_(std::make_unique<QWebEnginePage>(profile_.get())) {
  if (options.count_title_writes) {
    page_->scripts().insert(
        documentCreationScript(QStringLiteral("title-write-counter"), QString::fromUtf8(kTitleWriteCounter),
                               options.every_frame));
  }
  page_->scripts().insert(documentCreationScript(
      QStringLiteral("k7m-bridge"),
      QString::fromUtf8(assets::kBridgeScript.data(), static_cast<qsizetype>(assets::kBridgeScript.size())),
      options.every_frame));
  QObject::connect(page_.get(), &QWebEnginePage::titleChanged,
                   [this](const QString& title) { title_changes_.append(title); });
  QObject::connect(page_.get(), &QWebEnginePage::loadFinished, [this](bool ok) {
    ++loads_finished_;
    last_load_ok_ = ok;
  });
}

// The page must go before its profile (Qt warns otherwise).
BridgePage::~BridgePage() { page_.reset(); }

bool BridgePage::waitUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (hung_ || elapsed.elapsed() > kHangGuard.count()) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

bool BridgePage::load(const QString& url) {
  const int before = loads_finished_;
  page_->load(QUrl(url));
  if (!waitUntil([&] { return loads_finished_ > before; })) {
    ADD_FAILURE() << "loading " << url.toStdString() << " did not finish";
    return false;
  }
  return last_load_ok_;
}

bool BridgePage::waitForLoadOf(const QString& url) {
  return waitUntil([&] {
    return page_->url().toString() == url && !page_->isLoading() &&
           evalString(QStringLiteral("document.readyState")) == QLatin1String("complete");
  });
}

QVariant BridgePage::eval(const QString& script) {
  if (hung_) {
    ADD_FAILURE() << "page hung earlier; not run: " << script.toStdString();
    return {};
  }
  // The callback may come after a hang guard gave up on it: it must not
  // touch this frame then.
  struct Result {
    bool done = false;
    QVariant value;
  };
  auto result = std::make_shared<Result>();
  QEventLoop loop;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  QPointer<QEventLoop> loop_ptr(&loop);
  page_->runJavaScript(script, QWebEngineScript::MainWorld, [result, loop_ptr](const QVariant& value) {
    result->done = true;
    result->value = value;
    if (loop_ptr) loop_ptr->quit();
  });
  if (!result->done) {
    guard.start(kHangGuard);
    loop.exec();
  }
  if (!result->done) {
    hung_ = true;
    ADD_FAILURE() << "script did not complete: " << script.toStdString();
    return {};
  }
  return result->value;
}

bool BridgePage::waitForTitle(const QString& title) {
  return waitUntil([&] { return page_->title() == title; });
}

QString BridgePage::title() const { return page_->title(); }
QString BridgePage::url() const { return page_->url().toString(); }

QString serviceHost() {
  return QString::fromUtf8(build::kServiceHost.data(), static_cast<qsizetype>(build::kServiceHost.size()));
}

QString serviceUrl(const QString& host_prefix, const QString& path) {
  return QStringLiteral("https://") + host_prefix + serviceHost() + path;
}

QString jsString(const QString& text) {
  // A JSON string is a valid JavaScript string literal.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(array.mid(1, array.size() - 2));
}

}  // namespace k7m::test
