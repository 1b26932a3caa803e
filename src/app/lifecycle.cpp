#include "app/lifecycle.h"

#include <utility>

#include "app/identity.h"
#include "shortcuts/hotkeys.h"
#include "tray/tray.h"
#include "window/meeting_window.h"

namespace k7m {

void show_meeting_window(shell::App& app) {
  shell::Window* window = app.window(identity::kMainWindowLabel);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_reactivate(shell::App& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  show_meeting_window(app);
}

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  if (shell::Window* window = app.window(identity::kMainWindowLabel)) (void)window->hide();
}

shell::Status setup(shell::App& app, bool start_minimized) {
  if (auto status = create_tray(app); !status) return status;
  if (auto status = create_meeting_window(app, start_minimized); !status) return status;
  register_hotkeys(app);
  return {};
}

std::vector<shell::Component> components() {
  return {
      shell::SingleInstanceSettings{on_reactivate},
      shell::UrlOpenerSettings{},
      shell::ClipboardSettings{},
      shell::HotkeySettings{},
      shell::WindowStateSettings{std::string(identity::kStateFileName),
                                 shell::kStateSize | shell::kStatePosition},
      shell::LoginItemSettings{{std::string(identity::kMinimizedFlag)}},
  };
}

}  // namespace k7m
