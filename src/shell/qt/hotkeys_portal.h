// System-wide shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts), the way they work on Wayland,
// where no program may grab keys itself. The desktop owns the keys: it may
// show the user a dialog, bind other keys than the ones asked for, or refuse.
// Only QtDBus is used; no Qt or D-Bus type leaks out of this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace k7m::shell::qt {

class PortalHotkeys {
 public:
  struct Shortcut {
    std::string id;           // the application's name for it, unique in one bind()
    std::string accelerator;  // see accelerator.h: "CmdOrCtrl+Shift+M"
    std::string description;  // shown to the user by the desktop, UTF-8
  };

  // What the desktop bound: `trigger` is its own text for the keys
  // (trigger_description), for display only; it may differ from the
  // accelerator asked for, and may be empty.
  struct Bound {
    std::string id;
    std::string trigger;
    friend bool operator==(const Bound&, const Bound&) = default;
  };

  // `pressed` is true when the desktop reports the shortcut active, false
  // when it reports it inactive again. Raw reports: repeats are passed on.
  using EventListener = std::function<void(const std::string& id, bool pressed)>;
  using BoundListener = std::function<void(Result<std::vector<Bound>>)>;

  // Needs a QCoreApplication (or QGuiApplication) and is used on its thread.
  // Talks to the portal over a session bus connection of its own, and
  // registers it with the portal's host registry as `app_id` (the basename
  // of the program's installed desktop entry) before anything else: portals
  // since 1.21 refuse unsandboxed programs that did not, and only the first
  // call of a connection may register. An empty `app_id` registers nothing.
  // Fails with a one-line description only when there is no session bus:
  // the portal is asked nothing here, so a slow one holds nothing up. A
  // missing portal, or one without global shortcuts, is bind()'s answer.
  static Result<std::unique_ptr<PortalHotkeys>> open(std::string app_id = {});

  // Closes the portal session and any request still open (a dialog goes
  // away), without waiting for the portal; the desktop keeps the keys the
  // user chose for the next launch. No listener runs afterwards, also when
  // called from inside one of them.
  ~PortalHotkeys();

  PortalHotkeys(const PortalHotkeys&) = delete;
  PortalHotkeys& operator=(const PortalHotkeys&) = delete;

  // Creates a session and has the desktop bind `shortcuts`, with the
  // accelerators as preferred triggers. The session's token is always the
  // same, so that a desktop that keeps bindings per application and token
  // (KDE Plasma) finds this program's keys again at the next launch; keys
  // already bound there are used as they are, without asking the desktop
  // (and so the user) again.
  //
  // Every call to the portal is made without waiting for its reply.
  // `on_bound` runs on the main thread, possibly before bind() returns (bad
  // input, second call): with the shortcuts the desktop reports bound, in
  // the order asked for, or with an error (no portal on the bus, a portal
  // without global shortcuts, cancelled, refused, the portal failed or left
  // the bus). There is no time limit on the answer: the desktop may be
  // showing the user a dialog. It runs again whenever that changes: the user
  // gave a shortcut other keys in the desktop's settings, the portal closed
  // the session, was restarted or came to the bus after all (a new session
  // is then bound), or the portal left the bus.
  // `on_event` runs on the main thread for each activation and deactivation
  // of one of these ids in the current session, from the portal only.
  // One bind() per object.
  void bind(std::vector<Shortcut> shortcuts, EventListener on_event, BoundListener on_bound);

  // The accelerator in the freedesktop shortcuts form the portal expects:
  // "CmdOrCtrl+Shift+M" -> "CTRL+SHIFT+m", "Ctrl+Shift+Space" ->
  // "CTRL+SHIFT+space", "Alt+PageUp" -> "ALT+Page_Up".
  static Result<std::string> preferred_trigger(std::string_view accelerator);

 private:
  struct Impl;
  explicit PortalHotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace k7m::shell::qt
