#include "tray/dispatch.h"

#include <cstdio>
#include <string>

#include "product/identity.h"
#include "shell/log.h"
#include "tray/invite_link.h"
#include "tray/menu_model.h"
#include "tray/tray.h"
#include "window/meeting_window.h"
#include "window/page_commands.h"

namespace k7m {
namespace {

// A failed step is dropped and the handler goes on, but never silently.
void report(const char* what, const std::string& why) {
  shell::log_line(std::string(what) + ": " + why);
}

void join_from_clipboard(shell::App& app) {
  // The app outlives every pending read, so the reference stays good.
  app.clipboard().read_text([&app](shell::Result<std::string> text) {
    // An unreadable clipboard holds no link for the user, but the reason is
    // worth a line: an owner that never answers looks the same to them.
    if (!text) report("cannot read the clipboard", text.error());
    const std::string clipboard = text ? std::move(text.value()) : std::string();
    show_meeting_window(app);
    if (auto code = find_room_code(clipboard)) {
      eval_page_command(app, page_commands::join(*code));
    } else {
      eval_page_command(app, page_commands::status_no_link());
    }
  });
}

void toggle_always_on_top(shell::App& app) {
  shell::Window* window = app.window(identity::kMainWindowLabel);
  auto* handles = app.state_store().get<TrayItemHandles>();
  if (window == nullptr || handles == nullptr || !handles->always_on_top) return;
  const bool on_top = handles->always_on_top->is_checked().value_or(false);
  // The mark flipped itself before the command came. Where the window
  // cannot follow, it goes back to what the window still is, rather than
  // claim what is not so.
  if (const shell::Status changed = window->set_always_on_top(on_top); !changed) {
    report(on_top ? "cannot keep the window on top" : "cannot take the window off the top",
           changed.error());
    (void)handles->always_on_top->set_checked(!on_top);
  }
}

void toggle_launch_at_login(shell::App& app) {
  shell::LoginItem& login = app.login_item();
  const bool was_enabled = login.is_enabled().value_or(false);
  if (const shell::Status changed = was_enabled ? login.disable() : login.enable(); !changed) {
    report(was_enabled ? "cannot stop launching at login" : "cannot launch at login",
           changed.error());
  }
  auto* handles = app.state_store().get<TrayItemHandles>();
  if (handles == nullptr || !handles->launch_at_login) return;
  // The mark shows the registration as it really is now, so a failed write
  // puts it back.
  (void)handles->launch_at_login->set_checked(login.is_enabled().value_or(false));
}

void reload(shell::App& app) {
  if (app.window(identity::kMainWindowLabel) == nullptr) return;
  // A reload is the user's fresh start: pages ask again for what was
  // answered before, which is how an answer given by mistake is undone.
  if (const shell::Status forgot = app.forget_permission_answers(); !forgot) {
    report("cannot forget the permission answers", forgot.error());
  }
  show_meeting_window(app);
  eval_page_command(app, page_commands::reload());
}

// The shell keeps the placement when its loop ends, however it ends.
void quit(shell::App& app) { app.exit(0); }

}  // namespace

void on_menu_command(shell::App& app, const shell::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == menu::kShow) {
    show_meeting_window(app);
  } else if (id == menu::kMute) {
    eval_page_command(app, page_commands::kToggleMute);
  } else if (id == menu::kJoin) {
    join_from_clipboard(app);
  } else if (id == menu::kTop) {
    toggle_always_on_top(app);
  } else if (id == menu::kAutostart) {
    toggle_launch_at_login(app);
  } else if (id == menu::kReload) {
    reload(app);
  } else if (id == menu::kQuit) {
    quit(app);
  }
}

void on_tray_event(shell::TrayIcon& icon, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.button_state == shell::MouseButtonState::Up) {
    show_meeting_window(icon.app());
  }
}

}  // namespace k7m
