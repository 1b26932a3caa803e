#include "window/meeting_window.h"

#include <cstdio>
#include <cstdlib>

#include "build_config.h"
#include "product/identity.h"
#include "shell/log.h"
#include "window/url_rules.h"

namespace k7m::assets {
extern const std::string_view kBridgeScript;
}

namespace k7m {

void show_meeting_window(shell::App& app) {
  shell::Window* window = app.window(identity::kMainWindowLabel);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  if (shell::Window* window = app.window(identity::kMainWindowLabel)) (void)window->hide();
}

void eval_page_command(shell::App& app, std::string_view script) {
  shell::Window* window = app.window(identity::kMainWindowLabel);
  if (window == nullptr || script.empty()) return;
  (void)window->eval_script(std::string(script));
}

bool on_navigation(shell::App& app, const std::string& url) {
  switch (navigation_verdict(url)) {
    case NavigationVerdict::Proceed:
      return true;
    case NavigationVerdict::OpenInBrowser:
      // Only http(s) gets here, so the desktop never sees a scheme we did not vet.
      shell::open_in_browser(app.url_opener(), url);
      return false;
    case NavigationVerdict::Drop:
      break;
  }
  return false;
}

shell::PermissionAnswer on_permission_request(shell::App& app, shell::PermissionKind kind,
                                              const std::string& url) {
  if (app.window(identity::kMainWindowLabel) == nullptr) return shell::PermissionAnswer::Default;
  return permission_answer(kind, url);
}

shell::Status create_meeting_window(shell::App& app, bool start_minimized,
                                    TitleHandler on_title_changed) {
  const std::string url(build::kMeetingPageUrl);
  const auto parsed = split_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->host) {
    shell::log_printf("valid voice url: cannot parse \"%s\" as an https URL with a host",
                      url.c_str());
    std::abort();
  }

  shell::WindowSpec spec;
  spec.label = std::string(identity::kMainWindowLabel);
  spec.start_url = url;
  spec.title = std::string(identity::kAppTitle);
  spec.width = 460;
  spec.height = 780;
  spec.min_width = 360;
  spec.min_height = 560;
  spec.centered = true;
  spec.visible = !start_minimized;
  spec.init_script = std::string(assets::kBridgeScript);
  spec.on_navigation = on_navigation;
  spec.on_title_changed = std::move(on_title_changed);
  spec.on_permission_request = on_permission_request;

  // The shell puts a window where it was last, before it is shown.
  auto built = app.build_window(std::move(spec));
  if (!built) return shell::Error{built.error()};
  built.value()->on_window_event(on_window_event);
  return {};
}

}  // namespace k7m
