#include "fake/fake_shell.h"

#include <utility>

namespace k7m::fake {

FakeWindow::FakeWindow(FakeApp& app, shell::WindowSpec s)
    : spec(std::move(s)), visible(spec.visible), title(spec.title), app_(app) {}

shell::App& FakeWindow::app() { return app_; }

shell::Status FakeWindow::step(const char* name) {
  app_.log.push_back(std::string(name) + " " + spec.label);
  if (fail_everything) return shell::Error{std::string(name) + " failed"};
  return {};
}

shell::Status FakeWindow::show() {
  auto s = step("show");
  if (s) visible = true;
  return s;
}
shell::Status FakeWindow::hide() {
  auto s = step("hide");
  if (s) visible = false;
  return s;
}
shell::Status FakeWindow::unminimize() {
  auto s = step("unminimize");
  if (s) minimized = false;
  return s;
}
shell::Status FakeWindow::set_focus() { return step("focus"); }
shell::Status FakeWindow::set_always_on_top(bool value) {
  auto s = step(value ? "on_top" : "not_on_top");
  if (s) on_top = value;
  return s;
}
shell::Status FakeWindow::set_title(const std::string& value) {
  auto s = step("title");
  if (s) title = value;
  return s;
}
shell::Status FakeWindow::eval_script(std::string script) {
  app_.log.push_back("eval " + spec.label + " " + script);
  if (fail_everything) return shell::Error{"eval failed"};
  scripts.push_back(std::move(script));
  return {};
}
void FakeWindow::on_window_event(std::function<void(shell::App&, shell::WindowEvent&)> listener) {
  listeners.push_back(std::move(listener));
}
bool FakeWindow::request_close() {
  shell::WindowEvent event{shell::WindowEvent::Kind::CloseRequested};
  for (auto& l : listeners) l(app_, event);
  return event.close_prevented;
}

shell::Status FakeMenuItem::set_text(const std::string& text) {
  if (fail) return shell::Error{"menu item is gone"};
  entry.label = text;
  return {};
}
shell::Result<bool> FakeMenuItem::is_checked() {
  if (fail) return shell::Error{"menu item is gone"};
  return entry.checked;
}
shell::Status FakeMenuItem::set_checked(bool checked) {
  if (fail) return shell::Error{"menu item is gone"};
  entry.checked = checked;
  return {};
}

shell::App& FakeTrayIcon::app() { return app_; }
shell::Status FakeTrayIcon::set_tooltip(const std::string& tooltip) {
  spec.tooltip = tooltip;
  return {};
}
shell::Status FakeTrayIcon::set_look(shell::TrayLook new_look) {
  if (fail) return shell::Error{"set_look fails"};
  look = new_look;
  return {};
}

FakeApp::FakeApp() {
  opener_.app = clipboard_.app = hotkeys_.app = window_state_.app = login_.app = tray_.app = this;
  icon = shell::Icon{1, 1, {0, 0, 0, 255}};
}
FakeApp::~FakeApp() = default;

shell::Window* FakeApp::window(std::string_view label) {
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second.get();
}

shell::Result<shell::Window*> FakeApp::build_window(shell::WindowSpec spec) {
  log.push_back("build_window " + spec.label);
  if (fail_build_window) return shell::Error{"no web view"};
  auto label = spec.label;
  auto& slot = windows[label];
  slot = std::make_unique<FakeWindow>(*this, std::move(spec));
  return static_cast<shell::Window*>(slot.get());
}

void FakeApp::exit(int status) {
  log.push_back("exit " + std::to_string(status));
  exit_status = status;
}

FakeWindow* FakeApp::main_window() {
  auto it = windows.find("main");
  return it == windows.end() ? nullptr : it->second.get();
}

FakeTrayIcon* FakeApp::main_tray_icon() { return static_cast<FakeTrayIcon*>(tray_.tray_icon("main")); }

FakeMenuItem* FakeApp::menu_item(const std::string& id) {
  for (auto& menu : menus) {
    for (auto& item : menu->items) {
      auto* fake = static_cast<FakeMenuItem*>(item.get());
      if (fake->entry.id == id) return fake;
    }
  }
  return nullptr;
}

shell::Status FakeApp::Opener::open_url(const std::string& url) {
  app->log.push_back("open_url " + url);
  app->opened_urls.push_back(url);
  if (app->opener_fails) return shell::Error{"cannot start xdg-open"};
  return {};
}

void FakeApp::Clip::read_text(std::function<void(shell::Result<std::string>)> done) {
  app->log.push_back("read_clipboard");
  app->pending_clipboard_read = std::move(done);
  if (!app->defer_clipboard) app->complete_clipboard_read();
}

void FakeApp::complete_clipboard_read() {
  auto done = std::exchange(pending_clipboard_read, nullptr);
  if (!done) return;
  if (clipboard_text) {
    done(*clipboard_text);
  } else {
    done(shell::Error{"no text on the clipboard"});
  }
}

void FakeApp::Keys::on_binding(shell::HotkeyBindingHandler handler) {
  app->hotkey_binding = std::move(handler);
}

shell::Status FakeApp::Keys::register_hotkey(const shell::HotkeySpec& spec,
                                             shell::HotkeyHandler handler) {
  const std::string& accel = spec.accelerator;
  app->hotkey_specs.push_back(spec);
  app->log.push_back("register_hotkey " + accel);
  if (app->taken_hotkeys.count(accel) != 0) return shell::Error{accel + " is taken"};
  app->hotkeys_registered.emplace_back(accel, std::move(handler));
  return {};
}

shell::Status FakeApp::WinState::save_now(unsigned parts) {
  app->log.push_back("save_state " + std::to_string(parts));
  ++app->saves;
  return {};
}
shell::Status FakeApp::WinState::restore(shell::Window& window, unsigned parts) {
  app->log.push_back("restore_state " + window.label() + " " + std::to_string(parts));
  ++app->restores;
  return {};
}

shell::Result<bool> FakeApp::Login::is_enabled() {
  if (app->login_query_fails) return shell::Error{"cannot read autostart"};
  return app->login_registered;
}
shell::Status FakeApp::Login::enable() {
  app->log.push_back("login_enable");
  if (app->login_write_fails) return shell::Error{"cannot write autostart"};
  app->login_registered = true;
  return {};
}
shell::Status FakeApp::Login::disable() {
  app->log.push_back("login_disable");
  if (app->login_write_fails) return shell::Error{"cannot write autostart"};
  app->login_registered = false;
  return {};
}

shell::Result<std::shared_ptr<shell::MenuItem>> FakeApp::TrayImpl::create_item(
    const shell::MenuEntry& entry) {
  const std::string what =
      "item:" + (entry.kind == shell::MenuEntryKind::Separator ? std::string("separator") : entry.id);
  if (app->fail_tray_at == what) return shell::Error{"cannot create " + what};
  return std::shared_ptr<shell::MenuItem>(std::make_shared<FakeMenuItem>(entry));
}

shell::Result<std::shared_ptr<shell::Menu>> FakeApp::TrayImpl::create_menu(
    const std::vector<std::shared_ptr<shell::MenuItem>>& entries) {
  if (app->fail_tray_at == "menu") return shell::Error{"cannot create the menu"};
  auto menu = std::make_shared<FakeMenu>();
  menu->items = entries;
  app->menus.push_back(menu);
  return std::shared_ptr<shell::Menu>(menu);
}

shell::Result<shell::TrayIcon*> FakeApp::TrayImpl::create_tray_icon(shell::TrayIconSpec spec) {
  app->log.push_back("create_tray_icon " + spec.id);
  if (app->fail_tray_at == "icon") return shell::Error{"no tray"};
  app->tray_icons.push_back(std::make_unique<FakeTrayIcon>(*app, std::move(spec)));
  return static_cast<shell::TrayIcon*>(app->tray_icons.back().get());
}

shell::TrayIcon* FakeApp::TrayImpl::tray_icon(std::string_view id) {
  for (auto& icon : app->tray_icons) {
    if (icon->spec.id == id) return icon.get();
  }
  return nullptr;
}

}  // namespace k7m::fake
