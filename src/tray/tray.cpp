#include "tray/tray.h"

#include <cstdio>
#include <vector>

#include "product/identity.h"
#include "shell/log.h"
#include "shortcuts/hotkey_text.h"
#include "tray/call_status.h"
#include "tray/dispatch.h"
#include "tray/menu_model.h"

namespace k7m {

namespace {

void show_look(shell::App& app, const TrayItemHandles& handles) {
  if (shell::TrayIcon* icon = app.tray().tray_icon(identity::kTrayIconId)) {
    (void)icon->set_look(tray_look(handles.call, handles.push_to_talk_held));
  }
}

}  // namespace

shell::Status create_tray(shell::App& app, const menu::HotkeyKeys& toggle_keys,
                          const menu::HotkeyKeys& push_to_talk_keys) {
  // An entry that cannot be read counts as none; the menu still offers to
  // write one, and the line says why the mark is off.
  const auto enabled = app.login_item().is_enabled();
  if (!enabled) {
    shell::log_line("launch at login unavailable: " + enabled.error());
  }
  const bool registered = enabled.value_or(false);

  std::vector<std::shared_ptr<shell::MenuItem>> items;
  TrayItemHandles handles;
  handles.toggle_keys = toggle_keys;
  handles.push_to_talk_keys = push_to_talk_keys;
  for (const shell::MenuEntry& entry :
       menu::tray_menu_entries(registered, toggle_keys, push_to_talk_keys)) {
    auto item = app.tray().create_item(entry);
    if (!item) return shell::Error{item.error()};
    if (entry.id == menu::kMute) handles.microphone = item.value();
    if (entry.id == menu::kTop) handles.always_on_top = item.value();
    if (entry.id == menu::kAutostart) handles.launch_at_login = item.value();
    if (entry.id == menu::kPtt) handles.push_to_talk = item.value();
    items.push_back(std::move(item.value()));
  }
  auto menu = app.tray().create_menu(items);
  if (!menu) return shell::Error{menu.error()};

  app.state_store().manage(std::move(handles));

  const auto& icon = app.default_icon();
  if (!icon) return shell::Error{"bundle icon is embedded at build time"};
  shell::TrayIconSpec spec;
  spec.id = std::string(identity::kTrayIconId);
  spec.icon = *icon;
  spec.tooltip = std::string(identity::kAppTitle);
  spec.menu = std::move(menu.value());
  spec.on_menu_command = on_menu_command;
  spec.on_tray_event = on_tray_event;
  auto tray_icon = app.tray().create_tray_icon(std::move(spec));
  if (!tray_icon) return shell::Error{tray_icon.error()};
  return {};
}

void on_title_changed(shell::Window& window, const std::string& title) {
  shell::App& app = window.app();
  (void)window.set_title(title);
  if (shell::TrayIcon* icon = app.tray().tray_icon(identity::kTrayIconId)) {
    (void)icon->set_tooltip(title);
  }
  auto* handles = app.state_store().get<TrayItemHandles>();
  if (handles == nullptr) {
    if (shell::TrayIcon* icon = app.tray().tray_icon(identity::kTrayIconId)) {
      (void)icon->set_look(tray_look(call_state(title), false));
    }
    return;
  }
  handles->call = call_state(title);
  show_look(app, *handles);
  if (!handles->microphone) return;
  (void)handles->microphone->set_text(
      menu::microphone_item_text(microphone_state_label(title), handles->toggle_keys));
}

void on_push_to_talk_held(shell::App& app, bool held) {
  auto* handles = app.state_store().get<TrayItemHandles>();
  if (handles == nullptr) return;
  handles->push_to_talk_held = held;
  show_look(app, *handles);
}

void on_hotkey_binding(shell::App& app, std::string_view hotkey,
                       const std::optional<std::string>& keys) {
  auto* handles = app.state_store().get<TrayItemHandles>();
  if (handles == nullptr) return;
  const menu::HotkeyKeys now{keys.has_value(), keys.value_or(std::string())};
  if (hotkey == hotkeys::kToggleId) {
    handles->toggle_keys = now;
    // The state part of the label follows the title; until the next title
    // the neutral label shows the new keys.
    if (handles->microphone) (void)handles->microphone->set_text(menu::microphone_label(now));
  } else if (hotkey == hotkeys::kPushToTalkId) {
    handles->push_to_talk_keys = now;
    if (handles->push_to_talk) (void)handles->push_to_talk->set_text(menu::push_to_talk_label(now));
  }
}

}  // namespace k7m
