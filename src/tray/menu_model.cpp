#include "tray/menu_model.h"

#include "shortcuts/hotkey_text.h"

namespace k7m::menu {

namespace {

std::string keys_text(std::string_view accelerator, const HotkeyKeys& keys) {
  return keys.trigger.empty() ? hotkeys::display_text(accelerator) : keys.trigger;
}

}  // namespace

std::string microphone_item_text(std::string_view state_label, const HotkeyKeys& keys) {
  std::string s(state_label);
  if (!keys.bound) return s;
  s += "  (";
  s += keys_text(hotkeys::kToggleHotkey, keys);
  s += ")";
  return s;
}

std::string microphone_label(const HotkeyKeys& keys) {
  return microphone_item_text(hotkeys::kToggleDescription, keys);
}

std::string push_to_talk_label(const HotkeyKeys& keys) {
  std::string s(hotkeys::kPushToTalkDescription);
  if (!keys.bound) return s;
  return s + ": " + keys_text(hotkeys::kPushToTalkHotkey, keys);
}

std::vector<shell::MenuEntry> tray_menu_entries(bool autostart_registered,
                                                const HotkeyKeys& toggle_keys,
                                                const HotkeyKeys& push_to_talk_keys) {
  using shell::MenuEntryKind;
  const shell::MenuEntry separator{MenuEntryKind::Separator, {}, {}, true, false};
  return {
      {MenuEntryKind::Plain, std::string(kShow), "Показать окно", true, false},
      separator,
      {MenuEntryKind::Plain, std::string(kMute), microphone_label(toggle_keys), true, false},
      {MenuEntryKind::Plain, std::string(kPtt), push_to_talk_label(push_to_talk_keys), false, false},
      {MenuEntryKind::Plain, std::string(kJoin), "Войти по ссылке из буфера обмена", true, false},
      separator,
      {MenuEntryKind::Check, std::string(kTop), "Поверх всех окон", true, false},
      {MenuEntryKind::Check, std::string(kAutostart), "Запускать при входе в систему", true,
       autostart_registered},
      {MenuEntryKind::Plain, std::string(kReload), "Перезагрузить страницу", true, false},
      separator,
      {MenuEntryKind::Plain, std::string(kQuit), "Выйти из приложения", true, false},
  };
}

}  // namespace k7m::menu
