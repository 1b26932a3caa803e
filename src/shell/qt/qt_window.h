// The meeting window on Qt: a top-level widget whose client area is one
// QWebEngineView. It turns Qt's events into WindowBase's calls.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "shell/common/window_base.h"

class QWebEngineProfile;
class QWebEngineView;
class QWebEngineLoadingInfo;

namespace k7m::shell::qt {

class QtApp;
class PermissionDialog;

// The local origin of the offline page; neither http nor https, so the
// bridge's host guard stays inert. Only the shell itself may load it.
inline constexpr char kLocalScheme[] = "k7m-app";
inline constexpr char kOfflinePageUrl[] = "k7m-app://app/index.html";

class MeetingPage : public QWebEnginePage {
  Q_OBJECT
 public:
  MeetingPage(QWebEngineProfile* profile, std::function<bool(const QUrl&)> on_navigation,
              QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  std::function<bool(const QUrl&)> on_navigation_;
};

class QtWindow final : public QObject, public WindowBase {
  Q_OBJECT
 public:
  QtWindow(QtApp& app, WindowSpec spec, QWebEngineProfile* profile);
  ~QtWindow() override;

  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_always_on_top(bool on_top) override;
  Status set_title(const std::string& title) override;
  Status eval_script(std::string script) override;

  window_state::LiveWindow live_placement() const override;
  void apply_placement(const window_state::Placement& placement) override;
  Status open_impl() override;
  // Qt WebEngine keeps no answers: its requests all come to the window's
  // prompt, and the profile is told not to keep any (Qt 6.8 and later).
  Status forget_permission_answers_impl() override { return {}; }

  QWidget* widget() const { return widget_; }

 protected:
  Status load_impl(const std::string& url) override;
  Status load_offline_page_impl() override;
  Status recreate_engine_impl() override;
  Status show_permission_prompt_impl(const PermissionPrompt& prompt,
                                     std::function<void(PromptChoice)> answered) override;
  void close_permission_prompt_impl() override;
  std::optional<ProxyLogin> ask_proxy_login_impl(const ProxyLoginPrompt& prompt) override;
  void run_later_impl(std::chrono::milliseconds delay, std::function<void()> task) override;
  Status run_script_impl(const std::string& script) override;
  void page_replaced_impl() override;
  void set_page_visible_impl(bool visible) override;
  Status hide_impl() override;
  Status show_minimized_impl() override;

 private:
  void on_loading_changed(const QWebEngineLoadingInfo& info);
  bool is_minimized() const;

  QtApp& qt_app_;
  QWidget* widget_ = nullptr;  // the top level
  QWebEngineView* view_ = nullptr;
  MeetingPage* page_ = nullptr;
  QPointer<PermissionDialog> prompt_;
};

}  // namespace k7m::shell::qt
