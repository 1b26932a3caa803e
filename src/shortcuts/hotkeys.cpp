#include "shortcuts/hotkeys.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "shell/log.h"
#include "shortcuts/hotkey_text.h"
#include "window/meeting_window.h"
#include "window/page_commands.h"

namespace k7m {

namespace {

void report_unavailable(const std::string& why) {
  shell::log_line("global hotkeys unavailable: " + why);
}

// Registers `key`; a custom combination that cannot be had gives way to
// `fallback`, the built-in one, and one line says what happened to both.
// Returns the key in force, or the error of the last attempt.
// `known` learns each accelerator before it is registered, for the
// desktop's answers about it.
using KnownKeys = std::map<std::string, std::pair<std::string, std::string>>;

shell::Result<hotkeys::ChosenKey> register_one(shell::Hotkeys& hotkeys, KnownKeys& known,
                                               const hotkeys::ChosenKey& key,
                                               const hotkeys::ChosenKey& fallback,
                                               std::string_view id, std::string_view description,
                                               const shell::HotkeyHandler& handler) {
  auto attempt = [&](const hotkeys::ChosenKey& k) {
    known[k.accelerator] = {std::string(id), k.shown};
    auto status = hotkeys.register_hotkey(
        shell::HotkeySpec(k.accelerator, std::string(id), std::string(description)), handler);
    if (!status) known.erase(k.accelerator);
    return status;
  };
  auto status = attempt(key);
  if (status) return key;
  if (!key.custom) return shell::Error{status.error()};
  std::string line = "\"" + key.setting + "\" " + key.shown + " from " + key.file + ": " +
                     status.error() + "; ";
  if (fallback.accelerator.empty()) {
    report_unavailable(line + "its built-in keys are the other hotkey's");
    return shell::Error{""};
  }
  auto fallback_status = attempt(fallback);
  if (fallback_status) {
    report_unavailable(line + "using " + fallback.shown + " instead");
    return fallback;
  }
  report_unavailable(line + "the built-in " + fallback.shown + " neither: " +
                     fallback_status.error());
  return shell::Error{""};  // said already
}

}  // namespace

void register_hotkeys(shell::App& app, const hotkeys::HotkeyChoice& keys,
                      HotkeyListeners listeners) {
  shell::Hotkeys& hotkeys = app.hotkeys();
  const hotkeys::HotkeyChoice built_in = hotkeys::default_hotkeys();
  // Which hotkey an accelerator stands for, and what the menu calls it, for
  // the desktop's answers below.
  auto registered = std::make_shared<KnownKeys>();
  // One refusal usually covers both hotkeys, and a desktop reports its
  // binding again when anything in it changes: a failure is said once, while
  // it lasts. The failures said, by hotkey.
  auto failing = std::make_shared<std::map<std::string, std::string>>();
  // The hotkeys the desktop has answered for.
  auto answered = std::make_shared<std::set<std::string>>();
  auto on_binding = listeners.on_binding;
  hotkeys.on_binding([on_binding, failing, registered, answered](
                         shell::App& bound_app, const std::string& accelerator,
                         shell::Result<std::string> trigger) {
    const auto found = registered->find(accelerator);
    if (found == registered->end()) return;
    const auto& [hotkey, shown] = found->second;
    answered->insert(hotkey);
    if (!trigger) {
      bool said = false;
      for (const auto& [other, error] : *failing) said = said || error == trigger.error();
      if (!said) report_unavailable(trigger.error());
      (*failing)[accelerator] = trigger.error();
      if (on_binding) on_binding(bound_app, hotkey, std::nullopt);
      return;
    }
    failing->erase(accelerator);
    const bool as_asked = trigger.value().empty() || trigger.value() == shown;
    if (on_binding) on_binding(bound_app, hotkey, as_asked ? shown : trigger.value());
  });

  // A built-in combination the file gave the other hotkey is no fallback.
  auto fallback_for = [](const hotkeys::ChosenKey& own, const hotkeys::ChosenKey& other) {
    if (other.custom && other.shown == own.shown) return hotkeys::ChosenKey{};
    return own;
  };
  auto in_force = [](const shell::Result<hotkeys::ChosenKey>& result)
      -> std::optional<std::string> {
    if (!result) {
      if (!result.error().empty()) report_unavailable(result.error());
      return std::nullopt;
    }
    return result.value().shown;
  };
  // Push-to-talk without the toggle would be a half-working keyboard, so the
  // first failure stops here.
  const auto toggle = register_one(hotkeys, *registered, keys.toggle,
                                   fallback_for(built_in.toggle, keys.push_to_talk),
                                   hotkeys::kToggleId, hotkeys::kToggleDescription,
                                   on_toggle_hotkey);
  const std::optional<std::string> toggle_keys = in_force(toggle);
  std::optional<std::string> push_to_talk_keys;
  if (toggle_keys) {
    auto on_held = listeners.on_push_to_talk_held;
    push_to_talk_keys = in_force(register_one(
        hotkeys, *registered, keys.push_to_talk,
        fallback_for(built_in.push_to_talk, toggle.value()), hotkeys::kPushToTalkId,
        hotkeys::kPushToTalkDescription,
        [on_held](shell::App& held_app, const std::string& hotkey, shell::HotkeyState state) {
          on_push_to_talk_hotkey(held_app, hotkey, state);
          if (on_held) on_held(held_app, state == shell::HotkeyState::Pressed);
        }));
  }

  // The menu names keys only while they do something. A desktop that binds
  // the keys itself has bound nothing yet: its answer names them.
  if (!listeners.on_binding) return;
  const bool bound_later = hotkeys.desktop_binds();
  for (const auto& [id, shown] : {std::pair{hotkeys::kToggleId, toggle_keys},
                                  std::pair{hotkeys::kPushToTalkId, push_to_talk_keys}}) {
    if (answered->count(std::string(id)) != 0) continue;
    listeners.on_binding(app, id, bound_later ? std::nullopt : shown);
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
