#include "app/lifecycle.h"

#include <utility>

#include "product/identity.h"
#include "shortcuts/hotkey_settings.h"
#include "shortcuts/hotkeys.h"
#include "tray/tray.h"
#include "window/meeting_window.h"

namespace k7m {

void on_reactivate(shell::App& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  show_meeting_window(app);
}

shell::Status setup(shell::App& app, bool start_minimized,
                    const shell::HotkeysFromFile& settings) {
  const hotkeys::HotkeyChoice keys = hotkeys::load_hotkey_settings(settings);
  // No keys named yet: register_hotkeys names the ones it gets.
  if (auto status = create_tray(app, {false, {}}, {false, {}}); !status) {
    return status;
  }
  if (auto status = create_meeting_window(app, start_minimized, on_title_changed); !status) {
    return status;
  }
  register_hotkeys(app, keys, {on_hotkey_binding, on_push_to_talk_held});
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
