// A window shell that records what the handlers ask of it, for tests that
// need no display. Every operation can be made to fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace k7m::fake {

class FakeApp;

class FakeWindow : public shell::Window {
 public:
  FakeWindow(FakeApp& app, shell::WindowSpec spec);
  const std::string& label() const override { return spec.label; }
  shell::App& app() override;
  shell::Status show() override;
  shell::Status hide() override;
  shell::Status unminimize() override;
  shell::Status set_focus() override;
  shell::Status set_always_on_top(bool on_top) override;
  shell::Status set_title(const std::string& title) override;
  shell::Status eval_script(std::string script) override;
  void on_window_event(std::function<void(shell::App&, shell::WindowEvent&)> listener) override;

  // Delivers a window event as the platform would; returns whether the close was vetoed.
  bool request_close();

  shell::WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool on_top = false;
  std::string title;
  std::vector<std::string> scripts;
  std::vector<std::function<void(shell::App&, shell::WindowEvent&)>> listeners;
  bool fail_everything = false;

 private:
  shell::Status step(const char* name);
  FakeApp& app_;
};

class FakeMenuItem : public shell::MenuItem {
 public:
  explicit FakeMenuItem(shell::MenuEntry e) : entry(std::move(e)) {}
  shell::Status set_text(const std::string& text) override;
  shell::Result<bool> is_checked() override;
  shell::Status set_checked(bool checked) override;
  // What the platform does when the user picks a check item.
  void flip_by_platform() { entry.checked = !entry.checked; }

  shell::MenuEntry entry;
  bool fail = false;
};

class FakeMenu : public shell::Menu {
 public:
  std::vector<std::shared_ptr<shell::MenuItem>> items;
};

class FakeTrayIcon : public shell::TrayIcon {
 public:
  FakeTrayIcon(FakeApp& app, shell::TrayIconSpec s) : spec(std::move(s)), app_(app) {}
  shell::App& app() override;
  shell::Status set_tooltip(const std::string& tooltip) override;
  shell::Status set_look(shell::TrayLook look) override;
  shell::TrayIconSpec spec;
  shell::TrayLook look = shell::TrayLook::Idle;
  bool fail = false;

 private:
  FakeApp& app_;
};

class FakeApp : public shell::App {
 public:
  FakeApp();
  ~FakeApp() override;

  shell::Window* window(std::string_view label) override;
  shell::Result<shell::Window*> build_window(shell::WindowSpec spec) override;
  int run() override { return exit_status.value_or(-1); }
  void exit(int status) override;
  shell::StateStore& state_store() override { return state_; }
  const std::optional<shell::Icon>& default_icon() const override { return icon; }
  shell::UrlOpener& url_opener() override { return opener_; }
  shell::Clipboard& clipboard() override { return clipboard_; }
  shell::Hotkeys& hotkeys() override { return hotkeys_; }
  shell::WindowState& window_state() override { return window_state_; }
  shell::LoginItem& login_item() override { return login_; }
  shell::Tray& tray() override { return tray_; }
  shell::Status forget_permission_answers() override {
    log.push_back("forget_permission_answers");
    if (!fail_forget.empty()) return shell::Error{fail_forget};
    return {};
  }

  FakeWindow* main_window();
  FakeTrayIcon* main_tray_icon();
  FakeMenuItem* menu_item(const std::string& id);
  // The fake's own view of what happened, in order: "show main", "eval main <script>", ...
  std::vector<std::string> log;

  std::optional<int> exit_status;
  std::optional<shell::Icon> icon;
  bool fail_build_window = false;
  std::string fail_forget;  // the error forget_permission_answers() gives, if any

  // Components.
  std::vector<std::string> opened_urls;
  bool opener_fails = false;
  std::optional<std::string> clipboard_text;  // nullopt: reading fails
  // Keeps the read pending until complete_clipboard_read(), as a slow owner would.
  bool defer_clipboard = false;
  std::function<void(shell::Result<std::string>)> pending_clipboard_read;
  void complete_clipboard_read();
  bool login_registered = false;
  bool login_query_fails = false;
  bool login_write_fails = false;
  std::set<std::string> taken_hotkeys;
  std::vector<std::pair<std::string, shell::HotkeyHandler>> hotkeys_registered;
  std::vector<shell::HotkeySpec> hotkey_specs;
  shell::HotkeyBindingHandler hotkey_binding;
  // As on Wayland: registering only asks, and hotkey_binding answers.
  bool desktop_binds_hotkeys = false;
  int saves = 0;
  int restores = 0;
  std::string fail_tray_at;  // "item:<id or separator>", "menu", "icon"
  std::vector<std::shared_ptr<FakeMenu>> menus;
  std::vector<std::unique_ptr<FakeTrayIcon>> tray_icons;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows;

 private:
  struct Opener : shell::UrlOpener {
    FakeApp* app;
    shell::Status open_url(const std::string& url) override;
  } opener_;
  struct Clip : shell::Clipboard {
    FakeApp* app;
    void read_text(std::function<void(shell::Result<std::string>)> done) override;
  } clipboard_;
  struct Keys : shell::Hotkeys {
    FakeApp* app;
    shell::Status register_hotkey(const shell::HotkeySpec& spec,
                                  shell::HotkeyHandler handler) override;
    void on_binding(shell::HotkeyBindingHandler handler) override;
    bool desktop_binds() const override { return app->desktop_binds_hotkeys; }
  } hotkeys_;
  struct WinState : shell::WindowState {
    FakeApp* app;
    shell::Status save_now(unsigned parts) override;
    shell::Status restore(shell::Window& window, unsigned parts) override;
  } window_state_;
  struct Login : shell::LoginItem {
    FakeApp* app;
    shell::Result<bool> is_enabled() override;
    shell::Status enable() override;
    shell::Status disable() override;
  } login_;
  struct TrayImpl : shell::Tray {
    FakeApp* app;
    shell::Result<std::shared_ptr<shell::MenuItem>> create_item(
        const shell::MenuEntry& entry) override;
    shell::Result<std::shared_ptr<shell::Menu>> create_menu(
        const std::vector<std::shared_ptr<shell::MenuItem>>& entries) override;
    shell::Result<shell::TrayIcon*> create_tray_icon(shell::TrayIconSpec spec) override;
    shell::TrayIcon* tray_icon(std::string_view id) override;
  } tray_;
  shell::StateStore state_;
};

}  // namespace k7m::fake
