#!/usr/bin/python3
"""installed_client_check.py --client PROGRAM --entry DESKTOP_ENTRY

Starts an installed K7M Voice on the private desktop of tests/e2e/with-desktop
and checks what the installation gives it:

- the meeting page loads (the stand-in records a "load" of /voice);
- the window's WM_CLASS is the entry's StartupWMClass, so docks group the
  window with the entry, and its icon comes from the icon theme: _NET_WM_ICON
  holds every PNG size installed under the entry's Icon name;
- the tray item names the same icon (IconName);
- the launch-at-login item writes an autostart entry that desktops accept,
  with the installed entry's Name and Icon, starting PROGRAM --minimized;
- the quit item ends the program with status 0 and leaves the window state
  file and the web profile in the user's directories.

The client runs with the caller's XDG directories, so the caller can look at
its files afterwards. Prints one line per failed check; exit status 1 if any.

    tests/e2e/with-desktop -- /usr/bin/python3 tests/packaging/installed_client_check.py \\
        --client /usr/bin/k7m-voice --entry /usr/share/applications/ID.desktop

Run with /usr/bin/python3 (python3-dbus, python3-gi, python3-xlib).
"""

import argparse
import glob
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus
from Xlib import Xatom, display as xdisplay

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.normpath(os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, E2E)
sys.path.insert(0, HERE)
import desktop_entry  # noqa: E402
import desktop_session  # noqa: E402
from desktop_session import wait_until  # noqa: E402

AUTOSTART_LABEL = "Запускать при входе в систему"
QUIT_LABEL = "Выйти из приложения"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
# Guards against a hang only; nothing here measures speed.
TIMEOUT = 60.0


class TrayHost:
    """tests/e2e/sni_watcher.py on this session's bus, and the client's item."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(E2E, "sni_watcher.py")],
                                     stdout=subprocess.PIPE, text=True)
        self.reports = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_report("ready", 20.0)
        self.registered = None

    def _read(self):
        for line in self.proc.stdout:
            self.reports.put(json.loads(line))

    def next_report(self, event, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            report = self.reports.get(timeout=max(0.0, deadline - time.monotonic()))
            if report["event"] == event:
                return report

    def item(self):
        if self.registered is None:
            self.registered = self.next_report("registered")
        return self.registered

    def click(self, label):
        item = self.item()
        bus = dbus.SessionBus()
        sni = bus.get_object(item["service"], item["path"], introspect=False)
        menu = bus.get_object(item["service"], sni.Get(ITEM_IFACE, "Menu", dbus_interface=PROPS_IFACE),
                              introspect=False)
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                             dbus_interface=MENU_IFACE)
        for ident, props, _ in children:
            if str(props.get("label", "")) == label:
                menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           dbus_interface=MENU_IFACE)
                return
        raise LookupError("no tray menu entry %r" % label)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def windows_of(d, pid):
    """The client's top-level windows of real size, mapped or not."""
    pid_atom = d.intern_atom("_NET_WM_PID")
    found = []

    def walk(window):
        for child in window.query_tree().children:
            prop = child.get_full_property(pid_atom, Xatom.CARDINAL)
            if prop is not None and prop.value[0] == pid:
                geometry = child.get_geometry()
                if geometry.width >= 100 and geometry.height >= 100:
                    found.append(child)
            else:
                walk(child)

    walk(d.screen().root)
    return found


def icon_sizes(d, window):
    """The square sizes in the window's _NET_WM_ICON (width, height, pixels...)."""
    prop = window.get_full_property(d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    values = list(prop.value) if prop is not None else []
    sizes, i = set(), 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        if width == height:
            sizes.add(width)
        i += 2 + width * height
    return sizes


def installed_png_sizes(entry_path, icon):
    share = os.path.dirname(os.path.dirname(os.path.abspath(entry_path)))
    sizes = set()
    for path in glob.glob(os.path.join(share, "icons", "hicolor", "*", "apps", icon + ".png")):
        match = re.fullmatch(r"(\d+)x\1", os.path.basename(os.path.dirname(os.path.dirname(path))))
        if match:
            sizes.add(int(match.group(1)))
    return sizes


def end_group(proc):
    """The client and the web engine's helpers share its process group."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, sig)
                proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run_checks(args, failures):
    identifier = os.path.basename(args.entry)[:-len(".desktop")]
    entry = desktop_entry.keys(args.entry)
    if entry.get("Icon") != identifier:
        failures.append("the entry's Icon %r is not the identifier %r" % (entry.get("Icon"), identifier))
    png_sizes = installed_png_sizes(args.entry, identifier)
    if not png_sizes:
        failures.append("no PNG icons installed for %s next to %s" % (identifier, args.entry))

    standin = desktop_session.Standin.from_environment()
    since = max([e["id"] for e in standin.events()] or [0])
    tray = TrayHost()
    log = tempfile.NamedTemporaryFile(prefix="k7m-installed-", suffix=".log", delete=False)
    client = subprocess.Popen([args.client], stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True)
    try:
        standin.wait_for_event(lambda e: e["type"] == "load" and e["path"].startswith("/voice"),
                               timeout=TIMEOUT, since=since)

        d = xdisplay.Display()
        windows = wait_until(lambda: windows_of(d, client.pid), TIMEOUT, "the meeting window")
        wm_class = windows[0].get_wm_class()
        if wm_class != (entry.get("StartupWMClass"),) * 2:
            failures.append("WM_CLASS %r does not match StartupWMClass %r"
                            % (wm_class, entry.get("StartupWMClass")))
        sizes = wait_until(lambda: icon_sizes(d, windows[0]), TIMEOUT, "the window icon")
        if not png_sizes <= sizes:
            failures.append("the window icon has sizes %s, not the installed %s: not the themed icon"
                            % (sorted(sizes), sorted(png_sizes)))

        icon_name = tray.item()["properties"].get("IconName")
        if icon_name != identifier:
            failures.append("the tray item's IconName is %r, expected %r" % (icon_name, identifier))

        autostart = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", identifier + ".desktop")
        tray.click(AUTOSTART_LABEL)
        wait_until(lambda: os.path.exists(autostart), TIMEOUT, "the autostart entry")
        failures.extend(desktop_entry.problems(autostart, args.client, ["--minimized"]))
        login = desktop_entry.keys(autostart)
        for key in ("Name", "Icon"):
            if login.get(key) != entry.get(key):
                failures.append("the autostart entry's %s %r differs from the installed entry's %r"
                                % (key, login.get(key), entry.get(key)))
        for key in sorted(k for k in login if k.startswith("Name[")):
            if login[key] != entry.get(key):
                failures.append("the autostart entry's %s %r differs from the installed entry's %r"
                                % (key, login[key], entry.get(key)))
        for key in sorted(k for k in entry if k.startswith("Name[") and k not in login):
            print("note: the autostart entry has no %s; the installed entry says %r"
                  % (key, entry[key]))

        tray.click(QUIT_LABEL)
        status = client.wait(timeout=TIMEOUT)
        if status != 0:
            failures.append("the quit item ended the client with status %d" % status)
        state = os.path.join(os.environ["XDG_STATE_HOME"], identifier, ".window-state.json")
        profile = os.path.join(os.environ["XDG_DATA_HOME"], identifier, "webengine")
        for path in (state, profile):
            if not os.path.exists(path):
                failures.append("the client left no %s" % path)
    finally:
        end_group(client)
        tray.close()
        log.close()
        if failures:
            with open(log.name, "rb") as f:
                sys.stderr.write("client output:\n" + f.read().decode("utf-8", "replace"))
        os.unlink(log.name)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", required=True, help="the installed program, absolute")
    parser.add_argument("--entry", required=True, help="the installed desktop entry")
    args = parser.parse_args()
    # SIGTERM and SIGHUP unwind like Ctrl+C, so the client is ended on the way out.
    desktop_session.install_signal_handlers()
    failures = []
    try:
        run_checks(args, failures)
    except KeyboardInterrupt:
        print("interrupted")
        return 130
    except (TimeoutError, queue.Empty, LookupError, OSError, dbus.DBusException,
            desktop_session.SessionError, subprocess.TimeoutExpired) as e:
        failures.append("%s: %s" % (type(e).__name__, e))
    for line in failures:
        print("FAIL: " + line)
    if not failures:
        print("installed client: page loaded, themed window and tray icon, autostart entry agrees,"
              " quit left the user's files")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
