// One WebView2 engine inside a native window: it creates the environment
// and the controller, locks the web view's settings down, and turns the web
// view's events into the window's calls (navigation rule, loads,
// permissions, new windows, title, process failures). The window itself,
// its messages and its placement are win32_window.cpp's.
//
// It brings in <windows.h> and WebView2.h (webview2_com.h): include it from
// this backend's .cpp files only, before any other COM header.
#pragma once

#include "shell/win32/webview2_com.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shell/common/window_base.h"

namespace k7m::shell::win32 {

class Win32App;

class WebView2View {
 public:
  // NavigateToString's document is an about:blank one ("The origin of the
  // new page is about:blank"): the URL the window's offline page loads under.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#navigatetostring
  static constexpr char kOfflinePageUrl[] = "about:blank";

  // `window` gets the web view's events; it owns this view and outlives it.
  WebView2View(Win32App& app, WindowBase& window) : app_(app), window_(window) {}
  ~WebView2View() { close(); }
  WebView2View(const WebView2View&) = delete;
  WebView2View& operator=(const WebView2View&) = delete;

  // Starts the engine in `parent`'s client area and waits (dispatching
  // messages) until the web view exists; `created` runs then, before its
  // handlers are attached. `init_script` (when not empty) runs at the
  // creation of every document from the first one on; then `start_url`
  // starts loading. A missing WebView2 Runtime is told to the user too.
  Status create(HWND parent, const std::string& init_script, const std::string& start_url,
                const std::function<void()>& created);
  // Closes the engine's objects; create() may build new ones.
  void close();

  Status navigate(const std::string& url);
  // Shows `html` as an about:blank document (kOfflinePageUrl).
  Status navigate_to_string(std::string_view html);
  // Runs `script` in the page; its result is not needed.
  Status execute_script(const std::string& script);
  // Takes every answer the user gave WebView2's own permission prompt back
  // to its default; what fails after it returned is logged.
  Status forget_permission_answers();

  // Fills `parent`'s client area.
  void fit(HWND parent);
  void set_visible(bool visible);
  // The parent moved: the web view's pop-ups follow it.
  void parent_moved();
  // The keyboard goes to the page.
  void take_focus();

 private:
  Status lock_down_and_subscribe();
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  // Cancels a navigation that was not let through, for `why`.
  void refuse_navigation(ICoreWebView2NavigationStartingEventArgs* args, const std::string& why);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args);
  void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  void on_document_title_changed(ICoreWebView2* sender);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);

  Win32App& app_;
  WindowBase& window_;
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> web_view_;
  // The latest top-level navigation that was let through, to tell its
  // failure from that of one it replaced.
  UINT64 navigation_id_ = 0;
  std::string navigation_url_;
};

}  // namespace k7m::shell::win32
