#!/usr/bin/python3
"""A desktop portal with global shortcuts, for tests on a private session bus.

Takes org.freedesktop.portal.Desktop and serves /org/freedesktop/portal/desktop
with org.freedesktop.portal.GlobalShortcuts (CreateSession, BindShortcuts,
ListShortcuts, the Activated and Deactivated signals, the version property)
the way xdg-desktop-portal documents it: every call returns the path of an
org.freedesktop.portal.Request object, and the answer comes as that object's
Response signal; sessions are org.freedesktop.portal.Session objects with
Close. Request paths follow the documented form
/org/freedesktop/portal/desktop/request/SENDER/TOKEN, and by default the
Response is sent before the method's reply, as a fast portal may do: a
client that subscribes only after the reply misses it.

Every call is appended to the --log file as one JSON object per line
({"call": NAME, "sender": ..., "path": ..., "args": {...}}); what the
stand-in sends is logged as {"emit": ...}.

Tests steer it through org.k7m.test.PortalStandin at /org/k7m/test/PortalStandin
on the same name:

    Configure(s json) -> s      merge knobs, return them all (JSON):
        create_response   u   Response code of CreateSession (default 0)
        bind_response     u   Response code of BindShortcuts (0 bound,
                              1 cancelled by the user, 2 refused)
        bind_delay_ms     i   answer BindShortcuts after this long, as a dialog
                              would (default 0); -1 never answers
        triggers          {id: text}  trigger_description to report instead
                              of the preferred trigger
        omit              [id]  shortcuts to leave out of the bound list
        session_handle_type "s" or "o": how session_handle is sent (both
                              forms appear in the documentation)
        answer_before_reply b   Response before the method reply (default true)
        hold              b   answer no call of a client (Register, Get,
                              CreateSession, ListShortcuts, BindShortcuts)
                              until Release, as a portal still starting or
                              stuck at login; each is logged as
                              {"event": "held", "call": NAME}
    Activate(s session, s id) -> s   emit Activated; "" means the newest session
    Deactivate(s session, s id) -> s emit Deactivated; returns the session used
    Spoof(s signal, s session, s id) emit the signal from another connection
                              on the bus, which a client must not believe
    Sessions() -> as          open sessions, oldest first
    Press(s trigger, b down) -> s   the user presses (or lets go of) keys:
                              Activated (Deactivated) for the shortcut that
                              holds this trigger, in the open session of the
                              component that holds it; returns that session,
                              "" when no open session holds the keys
    SetTrigger(s id, s trigger)   the user gives a shortcut of the newest
                              session other keys in the desktop's settings:
                              ShortcutsChanged with the session's list (none
                              with --plasma-5-27, whose backend sends none)
    CloseSession(s session)   the portal ends a session: Session::Closed
    Release() -> u            stop holding calls and answer the held ones in
                              order; returns how many there were

Bindings live in components, as in KDE Plasma (kglobalaccel): one per app
id and session token, kept across sessions, client connections and portal
restarts (in --state FILE). A session whose component holds bindings lists
them at once (ListShortcuts), so a relaunch with the same token finds its
keys; keys already held by another component stay with it (Press reaches
the old one), while the portal still reports them bound.

Options: --log FILE, --version N (the interface version, default 1),
--without-global-shortcuts (a portal that lacks the interface),
--state FILE (the components and the open sessions, kept across stand-ins;
default: none kept),
--registry (org.freedesktop.host.portal.Registry as in xdg-desktop-portal
1.21: Register only as a connection's first call to the portal, once, for
an app id whose desktop entry is installed; CreateSession refused with
NotAllowed "An app id is required" without it),
--plasma-5-27 (as KDE Plasma 5.27's backend: the shortcuts come only from
CreateSession's option "shortcuts"; BindShortcuts ignores its list, answers
with the session's shortcuts and opens the shortcut settings, logged as
{"event": "settings-opened"}).

Prints {"event": "ready"} on standard output once the name is owned. Run with
/usr/bin/python3 (python3-dbus, python3-gi); ends on SIGTERM or SIGINT.
Interfaces: the org.freedesktop.portal.GlobalShortcuts, Request and Session
pages of the xdg-desktop-portal documentation.
"""

import argparse
import json
import os
import re
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from dbus_standin import (  # noqa: E402
    JsonLineWriter, ServedObject, plain, serve_on_session_bus)

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"
CONTROL_IFACE = "org.k7m.test.PortalStandin"
CONTROL_PATH = "/org/k7m/test/PortalStandin"

INVALID_ARGUMENT = "org.freedesktop.portal.Error.InvalidArgument"
NOT_ALLOWED = "org.freedesktop.portal.Error.NotAllowed"
PORTAL_FAILED = "org.freedesktop.portal.Error.Failed"
REGISTRY_IFACE = "org.freedesktop.host.portal.Registry"
TOKEN = re.compile(r"^[A-Za-z0-9_]+$")

SHORTCUTS_XML = """  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
"""

REGISTRY_XML = """  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
"""

DEFAULTS = {
    "create_response": 0,
    "bind_response": 0,
    "bind_delay_ms": 0,
    "triggers": {},
    "omit": [],
    "session_handle_type": "s",
    "answer_before_reply": True,
    "hold": False,
}


def now_ms():
    return int(time.monotonic() * 1000)


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


def invalid(text):
    return dbus.exceptions.DBusException(text, name=INVALID_ARGUMENT)


def desktop_entry_installed(app_id):
    """Whether APP_ID.desktop is in an applications folder of the XDG data
    directories, as the registry checks."""
    home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"),
                                                           ".local", "share")
    dirs = [home] + (os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
    return any(os.path.isfile(os.path.join(d, "applications", app_id + ".desktop"))
               for d in dirs if d)


class Components:
    """Bindings by component ("APP_ID/TOKEN"): {id: [description, trigger]},
    in the order the components were made; saved to a file when given. The
    file also keeps the paths of the sessions still open: the backend behind
    a real portal outlives it and still holds them when a new portal starts
    (seen with xdg-desktop-portal-kde 5.27), so a new stand-in refuses to
    create a session at such a path ("stale")."""

    def __init__(self, path):
        self.path = path
        self.data = {}
        self.open_sessions = []
        self.stale = set()
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                saved = json.load(f)
            self.data = saved.get("components", {})
            self.stale = set(saved.get("sessions", []))

    def get(self, name):
        return self.data.get(name, {})

    def put(self, name, bindings):
        self.data[name] = bindings
        self._save()

    def opened(self, path):
        self.open_sessions.append(path)
        self._save()

    def closed(self, path):
        if path in self.open_sessions:
            self.open_sessions.remove(path)
            self._save()

    def _save(self):
        if self.path:
            with open(self.path + ".new", "w", encoding="utf-8") as f:
                json.dump({"components": self.data,
                           "sessions": sorted(self.stale | set(self.open_sessions))},
                          f, ensure_ascii=False)
            os.replace(self.path + ".new", self.path)

    def holder(self, trigger):
        """The first component that holds TRIGGER, and the shortcut's id."""
        for name, bindings in self.data.items():
            for shortcut_id, (_, held) in bindings.items():
                if held == trigger:
                    return name, shortcut_id
        return None, None


class Request(dbus.service.Object):
    def __init__(self, portal, path, sender):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.sender = sender
        self.done = False

    @dbus.service.method(REQUEST_IFACE, in_signature="", out_signature="",
                         sender_keyword="sender")
    def Close(self, sender=None):
        self.portal.log.write(call="Request.Close", sender=str(sender), path=self.path)
        self.finish()

    @dbus.service.signal(REQUEST_IFACE, signature="ua{sv}")
    def Response(self, response, results):
        pass

    def answer(self, response, results):
        if self.done:
            return
        self.portal.log.write(emit="Response", path=self.path, response=int(response),
                              results=plain(results))
        self.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
        self.finish()

    def finish(self):
        if not self.done:
            self.done = True
            self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, portal, path, sender, component):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.sender = sender
        self.component = component
        self.bind_attempted = False
        self.shortcuts = []  # (id, description, trigger) as bound
        self.closed = False

    @dbus.service.method(SESSION_IFACE, in_signature="", out_signature="",
                         sender_keyword="sender")
    def Close(self, sender=None):
        self.portal.log.write(call="Session.Close", sender=str(sender), path=self.path)
        self.close()

    @dbus.service.signal(SESSION_IFACE, signature="a{sv}")
    def Closed(self, details):
        pass

    def close(self, signal=False):
        if not self.closed:
            self.closed = True
            if signal:
                self.portal.log.write(emit="Closed", path=self.path)
                self.Closed(dbus.Dictionary({}, signature="sv"))
            self.remove_from_connection()
            self.portal.sessions.pop(self.path, None)
            self.portal.components.closed(self.path)


class Portal(ServedObject):
    children = ("request", "session")

    def __init__(self, bus, log, version, with_shortcuts, components, registry, plasma):
        super().__init__(bus, PORTAL_PATH)
        self.log = log
        self.version = version
        self.with_shortcuts = with_shortcuts
        self.components = components
        self.registry = registry
        self.plasma = plasma
        self.app_ids = {}      # sender -> registered app id
        self.callers = set()   # senders that called the portal already
        self.config = json.loads(json.dumps(DEFAULTS))
        self.sessions = {}  # path -> Session, oldest first
        self.watched = set()
        self.counter = 0
        self._spoofer = None

    # --- org.freedesktop.portal.GlobalShortcuts -------------------------------

    def _called(self, sender):
        self.callers.add(str(sender))

    def _app_id(self, sender):
        app_id = self.app_ids.get(str(sender))
        if app_id is None and self.registry:
            raise dbus.exceptions.DBusException("An app id is required", name=NOT_ALLOWED)
        return app_id or ""

    def holds(self, call, interface=None, name=None):
        """While calls are held, a client's calls wait for the test to let
        them go (Release), in the order they came."""
        if not self.config["hold"] or call == "GetAll":
            return False
        self.log.write(event="held", call=call)
        return True

    def release(self):
        self.config["hold"] = False
        self.log.write(event="released", calls=len(self.held))
        return super().release()

    def _require_interface(self):
        if not self.with_shortcuts:
            raise dbus.exceptions.DBusException(
                "No such interface %s" % SHORTCUTS_IFACE,
                name="org.freedesktop.DBus.Error.UnknownMethod")

    def _token(self, options, key):
        token = options.get(key)
        if token is None:
            self.counter += 1
            return "standin%d" % self.counter
        token = str(token)
        if not TOKEN.match(token):
            raise invalid("%s %r is not a valid object path element" % (key, token))
        return token

    def _new_request(self, sender, options):
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender_element(sender),
                                     self._token(options, "handle_token"))
        return Request(self, path, sender)

    def _answer(self, request, response, results, delay_ms=0):
        """Answers now (before the method reply) or from the main loop."""
        if delay_ms < 0:
            return
        if delay_ms == 0 and self.config["answer_before_reply"]:
            request.answer(response, results)
            return

        def answer_later():
            request.answer(response, results)
            return False  # once
        GLib.timeout_add(delay_ms, answer_later)

    def _session_of(self, sender, handle):
        session = self.sessions.get(str(handle))
        if session is None or session.sender != sender:
            raise invalid("no session %s of %s" % (handle, sender))
        return session

    def _watch(self, sender):
        if sender in self.watched:
            return
        self.watched.add(sender)

        def owner_changed(owner):
            if owner:
                return
            gone = [s for s in self.sessions.values() if s.sender == sender]
            for session in gone:
                session.close()
            self.log.write(event="client-gone", sender=sender,
                           sessions=[s.path for s in gone])
        self.bus.watch_name_owner(sender, owner_changed)

    @dbus.service.method(REGISTRY_IFACE, in_signature="sa{sv}", out_signature="",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def Register(self, app_id, options, sender=None, reply=None, error=None):
        self.serve("Register", lambda: self._register(app_id, options, sender), reply, error)

    def _register(self, app_id, options, sender):
        sender = str(sender)
        self.log.write(call="Register", sender=sender, args={"app_id": str(app_id),
                                                             "options": plain(options)})
        if not self.registry:
            raise dbus.exceptions.DBusException(
                "No such interface %s" % REGISTRY_IFACE,
                name="org.freedesktop.DBus.Error.UnknownMethod")
        if sender in self.app_ids:
            raise dbus.exceptions.DBusException(
                "Connection already associated with an application ID", name=PORTAL_FAILED)
        if sender in self.callers:
            raise dbus.exceptions.DBusException(
                "Registering must be done before any portal method call", name=PORTAL_FAILED)
        self._called(sender)
        if not TOKEN.match(str(app_id).replace(".", "_")) or not desktop_entry_installed(
                str(app_id)):
            raise invalid("App info not found for '%s'" % app_id)
        self.app_ids[sender] = str(app_id)
        self.log.write(event="registered", sender=sender, app_id=str(app_id))

    @dbus.service.method(SHORTCUTS_IFACE, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender=None, reply=None, error=None):
        self.serve("CreateSession", lambda: self._create_session(options, sender), reply, error)

    def _create_session(self, options, sender):
        self._require_interface()
        self._called(sender)
        self.log.write(call="CreateSession", sender=str(sender), args={"options": plain(options)})
        app_id = self._app_id(sender)
        token = self._token(options, "session_handle_token")
        session_path = "%s/session/%s/%s" % (PORTAL_PATH, sender_element(sender), token)
        if session_path in self.sessions:
            raise invalid("session %s exists already" % session_path)
        request = self._new_request(sender, options)
        response = int(self.config["create_response"])
        if session_path in self.components.stale:
            self.log.write(event="stale-session", path=session_path)
            response = 2
        results = {}
        if response == 0:
            session = Session(self, session_path, sender, "%s/%s" % (app_id, token))
            self.sessions[session_path] = session
            self.components.opened(session_path)
            self._watch(sender)
            if self.plasma:
                self._take(session, options.get("shortcuts", []))
            if self.config["session_handle_type"] == "o":
                results["session_handle"] = dbus.ObjectPath(session_path)
            else:
                results["session_handle"] = dbus.String(session_path)
        self._answer(request, response, results)
        return dbus.ObjectPath(request.path)

    def _take(self, session, shortcuts):
        """Puts SHORTCUTS into the session's component: a shortcut it holds
        already keeps its keys (the user's choice survives), a new one gets
        its preferred trigger; keys another component holds stay there."""
        kept = self.components.get(session.component)
        bindings = {}
        bound = []
        for shortcut_id, props in shortcuts:
            shortcut_id = str(shortcut_id)
            if shortcut_id in self.config["omit"]:
                continue
            description = str(props.get("description", ""))
            if shortcut_id in kept:
                trigger = kept[shortcut_id][1]
            else:
                trigger = self.config["triggers"].get(
                    shortcut_id, str(props.get("preferred_trigger", "")))
            bindings[shortcut_id] = [description, trigger]
            bound.append((shortcut_id, description, trigger))
        self.components.put(session.component, bindings)
        session.shortcuts = bound

    @dbus.service.method(SHORTCUTS_IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None,
                      reply=None, error=None):
        self.serve("BindShortcuts", lambda: self._bind_shortcuts(
            session_handle, shortcuts, parent_window, options, sender), reply, error)

    def _bind_shortcuts(self, session_handle, shortcuts, parent_window, options, sender):
        self._require_interface()
        self._called(sender)
        self.log.write(call="BindShortcuts", sender=str(sender), args={
            "session_handle": str(session_handle), "shortcuts": plain(shortcuts),
            "parent_window": str(parent_window), "options": plain(options)})
        session = self._session_of(sender, session_handle)
        request = self._new_request(sender, options)
        response = int(self.config["bind_response"])
        if session.bind_attempted:
            response = 2  # a session binds once
        session.bind_attempted = True
        results = {}
        if self.plasma:
            self.log.write(event="settings-opened", path=session.path)
        if response == 0:
            if not self.plasma:
                self._take(session, shortcuts)
            results["shortcuts"] = self._shortcut_list(session.shortcuts)
        self._answer(request, response, results, int(self.config["bind_delay_ms"]))
        return dbus.ObjectPath(request.path)

    @dbus.service.method(SHORTCUTS_IFACE, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def ListShortcuts(self, session_handle, options, sender=None, reply=None, error=None):
        self.serve("ListShortcuts", lambda: self._list_shortcuts(session_handle, options, sender),
                    reply, error)

    def _list_shortcuts(self, session_handle, options, sender):
        self._require_interface()
        self._called(sender)
        self.log.write(call="ListShortcuts", sender=str(sender), args={
            "session_handle": str(session_handle), "options": plain(options)})
        session = self._session_of(sender, session_handle)
        request = self._new_request(sender, options)
        if not session.shortcuts:
            # The component remembers what an earlier session bound.
            session.shortcuts = [(i, d, t) for i, (d, t)
                                 in self.components.get(session.component).items()]
        self._answer(request, 0, {"shortcuts": self._shortcut_list(session.shortcuts)})
        return dbus.ObjectPath(request.path)

    @staticmethod
    def _shortcut_list(bound):
        return dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": d, "trigger_description": t},
                                             signature="sv")), signature="sa{sv}")
             for i, d, t in bound], signature="(sa{sv})")

    @dbus.service.signal(SHORTCUTS_IFACE, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS_IFACE, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS_IFACE, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # --- properties and introspection ----------------------------------------------

    def properties(self, interface):
        if interface == SHORTCUTS_IFACE and self.with_shortcuts:
            return {"version": dbus.UInt32(self.version)}
        if interface == REGISTRY_IFACE and self.registry:
            return {"version": dbus.UInt32(1)}
        raise dbus.exceptions.DBusException(
            "No such interface %s" % interface, name="org.freedesktop.DBus.Error.InvalidArgs")

    def no_such_property(self, interface, name):
        return dbus.exceptions.DBusException(
            "No such property %s" % name, name="org.freedesktop.DBus.Error.InvalidArgs")

    def property_value(self, interface, name, sender):
        self._called(sender)
        return super().property_value(interface, name, sender)

    def interfaces_xml(self):
        return ((SHORTCUTS_XML if self.with_shortcuts else "")
                + (REGISTRY_XML if self.registry else ""))

    # --- what the tests steer --------------------------------------------------------

    def pick_session(self, handle):
        if handle:
            return str(handle)
        if not self.sessions:
            raise dbus.exceptions.DBusException("no open session",
                                                name="org.k7m.test.Error.NoSession")
        return list(self.sessions)[-1]

    def emit(self, name, handle, shortcut_id):
        args = (dbus.ObjectPath(handle), dbus.String(shortcut_id), dbus.UInt64(now_ms()),
                dbus.Dictionary({}, signature="sv"))
        self.log.write(emit=name, session=handle, id=str(shortcut_id))
        getattr(self, name)(*args)

    def press(self, trigger, down):
        component, shortcut_id = self.components.holder(trigger)
        for session in self.sessions.values():
            if component is not None and session.component == component:
                self.emit("Activated" if down else "Deactivated", session.path, shortcut_id)
                return session.path
        self.log.write(event="press-unheard", trigger=trigger, component=component)
        return ""

    def set_trigger(self, shortcut_id, trigger):
        session = self.sessions[self.pick_session("")]
        bindings = dict(self.components.get(session.component))
        if shortcut_id not in bindings:
            raise invalid("no shortcut %r in %s" % (shortcut_id, session.component))
        bindings[shortcut_id] = [bindings[shortcut_id][0], trigger]
        self.components.put(session.component, bindings)
        session.shortcuts = [(i, d, trigger if i == shortcut_id else t)
                             for i, d, t in session.shortcuts]
        if self.plasma:
            # Plasma 5.27's backend does not tell the session (seen with
            # kglobalaccel's setForeignShortcut): the keys change silently.
            self.log.write(event="trigger-changed", session=session.path, id=shortcut_id,
                           trigger=trigger)
            return
        self.log.write(emit="ShortcutsChanged", session=session.path, id=shortcut_id,
                       trigger=trigger)
        self.ShortcutsChanged(dbus.ObjectPath(session.path),
                              self._shortcut_list(session.shortcuts))

    def spoof(self, name, handle, shortcut_id):
        if self._spoofer is None:
            self._spoofer = dbus.SessionBus(private=True)
        message = dbus.lowlevel.SignalMessage(PORTAL_PATH, SHORTCUTS_IFACE, name)
        message.append(dbus.ObjectPath(handle), dbus.String(shortcut_id), dbus.UInt64(now_ms()),
                       dbus.Dictionary({}, signature="sv"), signature="osta{sv}")
        self.log.write(emit="spoof-" + name, session=handle, id=str(shortcut_id),
                       sender=self._spoofer.get_unique_name())
        self._spoofer.send_message(message)
        self._spoofer.flush()


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, CONTROL_PATH)
        self.portal = portal

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="s")
    def Configure(self, knobs):
        try:
            changes = json.loads(knobs)
        except ValueError as e:
            raise invalid("not JSON: %s" % e)
        if not isinstance(changes, dict):
            raise invalid("knobs must be a JSON object")
        unknown = set(changes) - set(DEFAULTS)
        if unknown:
            raise invalid("unknown knobs: %s" % sorted(unknown))
        self.portal.config.update(changes)
        self.portal.log.write(control="Configure", changes=changes)
        return json.dumps(self.portal.config, ensure_ascii=False)

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="s")
    def Activate(self, session, shortcut_id):
        handle = self.portal.pick_session(session)
        self.portal.emit("Activated", handle, shortcut_id)
        return handle

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="s")
    def Deactivate(self, session, shortcut_id):
        handle = self.portal.pick_session(session)
        self.portal.emit("Deactivated", handle, shortcut_id)
        return handle

    @dbus.service.method(CONTROL_IFACE, in_signature="sss", out_signature="")
    def Spoof(self, name, session, shortcut_id):
        if name not in ("Activated", "Deactivated"):
            raise invalid("no signal %r" % name)
        self.portal.spoof(name, self.portal.pick_session(session), shortcut_id)

    @dbus.service.method(CONTROL_IFACE, in_signature="sb", out_signature="s")
    def Press(self, trigger, down):
        return self.portal.press(str(trigger), bool(down))

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="")
    def SetTrigger(self, shortcut_id, trigger):
        self.portal.set_trigger(str(shortcut_id), str(trigger))

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def CloseSession(self, session):
        self.portal.sessions[self.portal.pick_session(session)].close(signal=True)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="u")
    def Release(self):
        return dbus.UInt32(self.portal.release())

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="as")
    def Sessions(self):
        return dbus.Array(list(self.portal.sessions), signature="s")


def main():
    parser = argparse.ArgumentParser(description="desktop portal stand-in for tests")
    parser.add_argument("--log", help="append every call as a JSON line to this file")
    parser.add_argument("--version", type=int, default=1,
                        help="version property of GlobalShortcuts (default 1)")
    parser.add_argument("--without-global-shortcuts", action="store_true",
                        help="a portal without the GlobalShortcuts interface")
    parser.add_argument("--state", help="keep the components' bindings in this file")
    parser.add_argument("--registry", action="store_true",
                        help="require registration through the host registry (1.21)")
    parser.add_argument("--plasma-5-27", dest="plasma", action="store_true",
                        help="shortcuts only from CreateSession's options, as KDE Plasma 5.27")
    args = parser.parse_args()

    def build(bus):
        portal = Portal(bus, JsonLineWriter.appending(args.log), args.version,
                        not args.without_global_shortcuts, Components(args.state),
                        args.registry, args.plasma)
        Control(bus, portal)
    return serve_on_session_bus("portal_standin", PORTAL_NAME, build)


if __name__ == "__main__":
    sys.exit(main())
