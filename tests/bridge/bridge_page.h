// A real QtWebEngine page carrying the page bridge script the way the client
// registers it, plus the waits a test needs around an asynchronous engine.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>

class QWebEnginePage;
class QWebEngineProfile;

namespace k7m::test {

// Every wait below ends after this long. It only keeps a broken engine from
// hanging the run; reaching it is a failure, never a measurement.
inline constexpr std::chrono::milliseconds kHangGuard{20000};

struct PageOptions {
  // Adds a document-creation script, ahead of the bridge, that counts calls
  // of the document title setter in `window.__testTitleWrites`.
  bool count_title_writes = false;
  // Runs the document-creation scripts in child frames as well, as
  // WebView2's AddScriptToExecuteOnDocumentCreated does.
  bool every_frame = false;
};

class BridgePage {
 public:
  explicit BridgePage(PageOptions options = {});
  ~BridgePage();
  BridgePage(const BridgePage&) = delete;
  BridgePage& operator=(const BridgePage&) = delete;

  // Loads `url` and waits for the load to finish; false when it failed.
  bool load(const QString& url);

  // Evaluates `script` in the page's main world and returns its result.
  // Adds a test failure and returns an invalid QVariant on a hang.
  QVariant eval(const QString& script);
  QString evalString(const QString& script) { return eval(script).toString(); }
  bool evalBool(const QString& script) { return eval(script).toBool(); }
  int evalInt(const QString& script) { return eval(script).toInt(); }

  // Spins the event loop until `done` holds; false after the hang guard.
  bool waitUntil(const std::function<bool()>& done);

  // Waits until the page title, as the native side sees it, is `title`.
  bool waitForTitle(const QString& title);

  // Waits for a navigation of the page to `url` to finish loading.
  bool waitForLoadOf(const QString& url);

  QString title() const;
  QString url() const;
  // Every title the native side was told about, in order.
  const QStringList& titleChanges() const { return title_changes_; }

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<QWebEnginePage> page_;
  QStringList title_changes_;
  int loads_finished_ = 0;
  bool last_load_ok_ = false;
  // Set once a script did not complete: the renderer is stuck, and later
  // waits on this page fail at once instead of each taking the full guard.
  bool hung_ = false;
};

// The service host of this build and URLs on it.
QString serviceHost();
QString serviceUrl(const QString& host_prefix, const QString& path);

// Quotes `text` as a JavaScript string literal.
QString jsString(const QString& text);

}  // namespace k7m::test
