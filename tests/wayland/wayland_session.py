#!/usr/bin/python3
"""A private Wayland desktop for tests: a headless weston compositor (with
XWayland when asked), a D-Bus session bus of its own, the desktop portal
stand-in (portal_standin.py) and the tray watcher stand-in
(../e2e/sni_watcher.py). Every process it starts is ended when it closes,
on failure and on interruption too.

    with WaylandSession(xwayland=True) as desktop:
        proc = desktop.spawn(["./program"], stdout=subprocess.PIPE)
        desktop.portal.activate("toggle")          # the portal's Activated signal
        desktop.portal.calls("BindShortcuts")      # what programs asked it

The bus activates nothing: the stand-ins own their names before any program
starts, and no real portal or other service installed on the machine can
answer in their place (Debian's xdg-desktop-portal is D-Bus-activatable on
any bus that reads the standard service folders; this one reads none). The
runtime directory is private (0700) and holds the compositor's socket.

With portal="kde" the session runs Debian 12's real portal stack on its
private bus instead of the stand-in: xdg-permission-store, kglobalaccel5
(grabbing keys on an Xvfb display of its own, so that `desktop.keys(...)`,
xdotool on that display, triggers shortcuts), xdg-desktop-portal-kde (KDE
Plasma 5.27's backend) and xdg-desktop-portal 1.16, with
XDG_CURRENT_DESKTOP=KDE. Every one of them is started here with this
session's bus address, HOME and XDG folders, never the user's. The backend
opens its shortcut settings through xdg-open at every BindShortcuts: a
recording xdg-open first on its PATH writes each call to xdg-open.log.

As a command: wayland_session.py [--xwayland] [--debug] [--keep-temp] -- CMD
runs CMD on such a desktop and exits with its status.

Uses the Python standard library, python3-dbus and python3-gi; run it with
/usr/bin/python3.
"""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS_DIR = os.path.normpath(os.path.join(HERE, "..", "harness"))
E2E_DIR = os.path.normpath(os.path.join(HERE, "..", "e2e"))
PORTAL_STANDIN = os.path.join(HERE, "portal_standin.py")
SNI_WATCHER = os.path.join(E2E_DIR, "sni_watcher.py")
PYTHON = "/usr/bin/python3"
KDE_PORTAL = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
PORTAL = "/usr/libexec/xdg-desktop-portal"
PERMISSION_STORE = "/usr/libexec/xdg-permission-store"
KGLOBALACCEL = "/usr/bin/kglobalaccel5"
REAL_PORTAL_PROGRAMS = (KDE_PORTAL, PORTAL, PERMISSION_STORE, KGLOBALACCEL)

if HARNESS_DIR not in sys.path:
    sys.path.insert(0, HARNESS_DIR)
from private_session import (  # noqa: E402,F401  (the names the suites use)
    JsonLines, PrivateSession, SessionError, adopt_orphans, clean_env, command_main,
    wait_until)

SOCKET_NAME = "wayland-k7m"


class PortalControl:
    """Steers the portal stand-in through its control interface and reads
    its log of calls (see portal_standin.py)."""

    NAME = "org.freedesktop.portal.Desktop"
    PATH = "/org/k7m/test/PortalStandin"
    IFACE = "org.k7m.test.PortalStandin"

    def __init__(self, bus_address, log_path):
        self.bus_address = bus_address
        self.log = JsonLines(log_path)
        self._bus = None

    def _control(self):
        import dbus  # python3-dbus
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return dbus.Interface(self._bus.get_object(self.NAME, self.PATH, introspect=False),
                              self.IFACE)

    def configure(self, **knobs):
        return json.loads(self._control().Configure(json.dumps(knobs)))

    def activate(self, shortcut_id, session=""):
        return str(self._control().Activate(session, shortcut_id))

    def deactivate(self, shortcut_id, session=""):
        return str(self._control().Deactivate(session, shortcut_id))

    def sessions(self):
        return [str(s) for s in self._control().Sessions()]

    def press(self, trigger, down=True):
        """The user presses keys the desktop bound (see Press in
        portal_standin.py); returns the session that heard them."""
        return str(self._control().Press(trigger, down))

    def set_trigger(self, shortcut_id, trigger):
        """The user gives a shortcut other keys in the desktop's settings."""
        self._control().SetTrigger(shortcut_id, trigger)

    def release(self):
        """Answers the calls held since configure(hold=True); returns how
        many there were."""
        return int(self._control().Release())

    def calls(self, name=None):
        return [e for e in self.log.entries()
                if "call" in e and (name is None or e["call"] == name)]

    def events(self, name):
        return [e for e in self.log.entries() if e.get("event") == name]

    def close(self):
        if self._bus is not None:
            self._bus.close()
            self._bus = None


class WaylandSession(PrivateSession):
    TMP_PREFIX = "k7m-wayland-"
    LABEL = "wayland"

    def __init__(self, *, xwayland=False, debug=False, size=(1280, 800), portal=True,
                 portal_args=(), tray=True, verbose=False, keep_temp=False, tmp=None):
        super().__init__(verbose=verbose, keep_temp=keep_temp)
        self.xwayland = xwayland
        self.debug = debug
        self.size = size
        self.with_portal = portal
        self.portal_args = list(portal_args)
        self.with_tray = tray
        self.given_tmp = tmp      # a folder kept by the caller (relaunches)
        self.kde_display = None   # ":N" of kglobalaccel's Xvfb with portal="kde"
        self.real_portal = None   # Popen of xdg-desktop-portal with portal="kde"
        self.x_display = None     # ":N" with XWayland
        self.portal = None        # PortalControl
        self.tray_events = None   # JsonLines of the tray watcher's reports

    # --- lifecycle ----------------------------------------------------------

    def start(self):
        adopt_orphans()
        # The folders a program keeps between runs may come from the caller.
        self.make_tree(home_parent=self.given_tmp)
        self.xdg.update({
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
        })
        self.start_bus()
        # The names first: nothing that could look for them runs yet.
        if self.with_portal == "kde":
            self._start_kde_portal()
        elif self.with_portal:
            self._start_portal()
        if self.with_tray:
            self._start_tray()
        self._start_weston()

    def close(self):
        if self.portal is not None:
            self.portal.close()
        super().close()

    # --- environment ----------------------------------------------------------

    @property
    def runtime_dir(self):
        return self.xdg["XDG_RUNTIME_DIR"]

    @property
    def socket_path(self):
        return os.path.join(self.runtime_dir, SOCKET_NAME)

    def _base_env(self):
        env = clean_env()
        env.update(self.xdg)
        env["HOME"] = self.home
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    @property
    def env(self):
        """The environment for a program on this desktop (a fresh copy)."""
        env = self._base_env()
        env.update({
            "WAYLAND_DISPLAY": SOCKET_NAME,
            "XDG_SESSION_TYPE": "wayland",
            "QT_QPA_PLATFORM": "wayland",
        })
        if self.x_display:
            env["DISPLAY"] = self.x_display
        return env

    # --- parts ------------------------------------------------------------------

    def _start_portal(self):
        log = os.path.join(self.tmp, "portal-calls.jsonl")
        # The desktop's bindings outlive the portal, as kglobalaccel's do.
        state = os.path.join(self.tmp, "portal-components.json")
        self._portal_proc_name = "portal-%d" % (len(self._processes))
        self.start_reporting([PYTHON, PORTAL_STANDIN, "--log", log, "--state", state]
                             + self.portal_args, self._portal_proc_name, self._base_env())
        self.portal = self.portal or PortalControl(self.bus_address, log)

    def restart_portal(self):
        """Ends the portal stand-in and starts a new one: a new owner of the
        portal's name that knows no connection or session, with the
        desktop's bindings kept."""
        for name, proc in list(self._processes):
            if name == self._portal_proc_name:
                self.end(proc)
        self.portal.close()
        self._start_portal()

    # --- the real portal stack ---------------------------------------------------

    def _real_env(self):
        """The environment of the real desktop services: this session's bus
        and folders, KDE's desktop name, kglobalaccel's X display."""
        env = self._base_env()
        if env.get("DBUS_SESSION_BUS_ADDRESS") != self.bus_address or not self.bus_address:
            raise SessionError("refusing to start desktop services without the private bus")
        env.update({
            "DISPLAY": self.kde_display,
            "QT_QPA_PLATFORM": "xcb",
            "XDG_CURRENT_DESKTOP": "KDE",
            "KDE_FULL_SESSION": "true",
            "KDE_SESSION_VERSION": "5",
            "PATH": os.path.join(self.tmp, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
        })
        return env

    def _bus_has(self, name):
        out = subprocess.run(
            ["dbus-send", "--bus=" + self.bus_address, "--print-reply",
             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            capture_output=True, text=True, timeout=10, env=self._base_env())
        return "boolean true" in out.stdout

    def _start_service(self, argv, name, bus_name):
        with self.log_file(name + ".log") as log:
            proc = self.spawn(argv, name=name, env=self._real_env(), stdout=log, stderr=log)

        def up():
            if proc.poll() is not None:
                raise SessionError("%s ended with status %d (see %s.log)"
                                   % (name, proc.returncode, name))
            return self._bus_has(bus_name)
        wait_until(up, 60.0, name + " on the bus")
        return proc

    def _start_kde_portal(self):
        missing = [p for p in REAL_PORTAL_PROGRAMS if not os.path.exists(p)]
        if missing:
            raise SessionError("the real portal stack is not installed: %s" % " ".join(missing))
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        recorder = os.path.join(bin_dir, "xdg-open")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n'
                    % os.path.join(self.tmp, "xdg-open.log"))
        os.chmod(recorder, 0o755)
        self.kde_display = self.start_xvfb("1024x768x24", "xvfb-kde.log")
        self._start_service([PERMISSION_STORE, "--replace"], "xdg-permission-store",
                            "org.freedesktop.impl.portal.PermissionStore")
        self._start_service([KGLOBALACCEL], "kglobalaccel5", "org.kde.kglobalaccel")
        self._start_service([KDE_PORTAL], "xdg-desktop-portal-kde",
                            "org.freedesktop.impl.portal.desktop.kde")
        self.start_real_portal()

    def start_real_portal(self):
        """Starts xdg-desktop-portal (again, after stop_real_portal)."""
        self.real_portal = self._start_service([PORTAL, "--verbose"], "xdg-desktop-portal",
                                               "org.freedesktop.portal.Desktop")

    def stop_real_portal(self):
        """Ends xdg-desktop-portal as a crash or a restart would."""
        if self.real_portal is not None:
            self.end(self.real_portal)
            self.real_portal = None

    def settings_opened(self):
        """What the KDE backend handed to xdg-open so far."""
        try:
            with open(os.path.join(self.tmp, "xdg-open.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def set_kde_shortcut(self, action, key):
        """Gives an action other keys, as KDE's shortcut settings do:
        kglobalaccel's setForeignShortcut, for the action in every
        component that has it. `key` is Qt's key code."""
        import dbus  # python3-dbus
        bus = dbus.bus.BusConnection(self.bus_address)
        try:
            accel = bus.get_object("org.kde.kglobalaccel", "/kglobalaccel")
            changed = 0
            for path in accel.allComponents(dbus_interface="org.kde.KGlobalAccel"):
                component = bus.get_object("org.kde.kglobalaccel", path)
                for info in component.allShortcutInfos(
                        dbus_interface="org.kde.kglobalaccel.Component"):
                    if str(info[0]) != action:
                        continue
                    accel.setForeignShortcut(
                        dbus.Array([str(info[2]), action, str(info[3]), str(info[1])],
                                   signature="s"),
                        dbus.Array([key], signature="i"), dbus_interface="org.kde.KGlobalAccel")
                    changed += 1
            if not changed:
                raise SessionError("kglobalaccel has no action %s" % action)
        finally:
            bus.close()

    def keys(self, *args):
        """xdotool on kglobalaccel's display: keydown/keyup/key ARGS."""
        subprocess.run(["xdotool", *args], check=True, timeout=30,
                       env=dict(self._base_env(), DISPLAY=self.kde_display))

    def _start_tray(self):
        self.tray_events = self.start_reporting([PYTHON, SNI_WATCHER], "sni_watcher",
                                                self._base_env())

    def _start_weston(self):
        log_path = os.path.join(self.tmp, "weston.log")
        argv = ["weston", "--backend=headless-backend.so", "--socket=" + SOCKET_NAME,
                "--width=%d" % self.size[0], "--height=%d" % self.size[1], "--use-pixman",
                "--no-config", "--log=" + log_path]
        if self.xwayland:
            argv.append("--xwayland")
        if self.debug:
            argv.append("--debug")
        with self.log_file("weston.out") as out:
            proc = self.spawn(argv, name="weston", env=self._base_env(), stdout=out, stderr=out)

        def log_text():
            try:
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        def up():
            if proc.poll() is not None:
                raise SessionError("weston ended with status %d:\n%s"
                                   % (proc.returncode, log_text()[-2000:]))
            if not os.path.exists(self.socket_path):
                return False
            if not self.xwayland:
                return True
            # Weston takes the first free X display itself.
            match = re.search(r"xserver listening on display (:\d+)", log_text())
            if match:
                self.x_display = match.group(1)
            return self.x_display is not None
        wait_until(up, 30.0, "weston's socket")


def main():
    parser = argparse.ArgumentParser(
        prog="wayland_session.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--xwayland", action="store_true", help="serve X clients too")
    parser.add_argument("--debug", action="store_true",
                        help="weston's debug protocol (weston-debug scene-graph)")
    return command_main(
        parser,
        lambda args: WaylandSession(xwayland=args.xwayland, debug=args.debug,
                                    keep_temp=args.keep_temp, verbose=args.verbose),
        lambda desktop: "WAYLAND_DISPLAY=%s DISPLAY=%s files in %s"
                        % (SOCKET_NAME, desktop.x_display, desktop.tmp))


if __name__ == "__main__":
    sys.exit(main())
