#include "shortcuts/hotkeys.h"

#include <cstdio>

#include "shortcuts/hotkey_text.h"
#include "window/meeting_window.h"
#include "window/page_commands.h"

namespace k7m {

void register_hotkeys(shell::App& app) {
  shell::Hotkeys& hotkeys = app.hotkeys();
  // Push-to-talk without the toggle would be a half-working keyboard, so the
  // first failure stops here.
  auto status = hotkeys.register_hotkey(std::string(hotkeys::kToggleHotkey), on_toggle_hotkey);
  if (status) {
    status = hotkeys.register_hotkey(std::string(hotkeys::kPushToTalkHotkey),
                                     on_push_to_talk_hotkey);
  }
  if (!status) {
    std::fprintf(stderr, "global hotkeys unavailable: %s\n", status.error().c_str());
    std::fflush(stderr);
  }
}

void on_toggle_hotkey(shell::App& app, const std::string& /*hotkey*/, shell::HotkeyState state) {
  if (state == shell::HotkeyState::Pressed) eval_page_command(app, page_commands::kToggleMute);
}

void on_push_to_talk_hotkey(shell::App& app, const std::string& /*hotkey*/,
                            shell::HotkeyState state) {
  eval_page_command(app, state == shell::HotkeyState::Pressed ? page_commands::kPttDown
                                                              : page_commands::kPttUp);
}

}  // namespace k7m
