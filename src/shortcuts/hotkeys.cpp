#include "shortcuts/hotkeys.h"

#include <cstdio>
#include <map>
#include <memory>

#include "shortcuts/hotkey_text.h"
#include "window/meeting_window.h"
#include "window/page_commands.h"

namespace k7m {

namespace {

void report_unavailable(const std::string& why) {
  std::fprintf(stderr, "global hotkeys unavailable: %s\n", why.c_str());
  std::fflush(stderr);
}

}  // namespace

void register_hotkeys(shell::App& app, BindingListener on_binding) {
  shell::Hotkeys& hotkeys = app.hotkeys();
  // One refusal usually covers both hotkeys, and a desktop reports its
  // binding again when anything in it changes: a failure is said once, while
  // it lasts. The failures said, by hotkey.
  auto failing = std::make_shared<std::map<std::string, std::string>>();
  hotkeys.on_binding([on_binding, failing](shell::App& bound_app, const std::string& accelerator,
                                           shell::Result<std::string> trigger) {
    if (!trigger) {
      bool said = false;
      for (const auto& [hotkey, error] : *failing) said = said || error == trigger.error();
      if (!said) report_unavailable(trigger.error());
      (*failing)[accelerator] = trigger.error();
      if (on_binding) on_binding(bound_app, accelerator, std::nullopt);
      return;
    }
    failing->erase(accelerator);
    const bool as_asked =
        trigger.value().empty() || trigger.value() == hotkeys::display_text(accelerator);
    if (on_binding) on_binding(bound_app, accelerator, as_asked ? std::string() : trigger.value());
  });
  // Push-to-talk without the toggle would be a half-working keyboard, so the
  // first failure stops here.
  auto status = hotkeys.register_hotkey(
      shell::HotkeySpec(std::string(hotkeys::kToggleHotkey), std::string(hotkeys::kToggleId),
                        std::string(hotkeys::kToggleDescription)),
      on_toggle_hotkey);
  if (status) {
    status = hotkeys.register_hotkey(
        shell::HotkeySpec(std::string(hotkeys::kPushToTalkHotkey),
                          std::string(hotkeys::kPushToTalkId),
                          std::string(hotkeys::kPushToTalkDescription)),
        on_push_to_talk_hotkey);
  }
  if (!status) report_unavailable(status.error());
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
