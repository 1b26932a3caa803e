#!/usr/bin/python3
"""Shows the client working against the local stand-in of the service, with
no real service and nothing changed in the user's own files: a throw-away
HOME trusts a throw-away test CA, and the web engine is pointed at the
stand-in. With a display, the client opens on it until you quit it from its
tray menu or close this script (Ctrl+C); without one, it runs on a private
Xvfb beside a tray host (gtk-sni-tray-standalone, a panel along the top
edge, on status-notifier-watcher), joins a test call, and saves a
screenshot with the client's tray menu open.

    tools/demo.py [--client build/linux/k7m-voice] [--screenshot build/demo.png]
"""

import argparse
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import desktop_session  # noqa: E402


# The private desktop's panel: a bar along the top edge whose tray icons sit
# at its right end, each PANEL_SIZE pixels square.
PANEL_SIZE = 32
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")


def watcher_property(env, name):
    """A property of the tray host's StatusNotifierWatcher, as gdbus prints
    it; None while there is none on the bus."""
    result = subprocess.run(["gdbus", "call", "--session", "-d", WATCHER[0], "-o", WATCHER[1],
                             "-m", "org.freedesktop.DBus.Properties.Get", WATCHER[0], name],
                            env=env, capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("demo: %s did not happen within %.0f s" % (what, timeout))
        time.sleep(0.1)


def start_tray_host(desk, env):
    """A session bus of the private desktop's own and a real tray host on it
    (a StatusNotifierItem host with its watcher), the way a desktop panel
    is there before the programs of a login start. Sets the bus in env."""
    log = open(os.path.join(desk.tmp, "tray-host.log"), "wb")
    bus = desk.spawn(["dbus-daemon", "--config-file=" + desk.bus_config_file(), "--nofork",
                      "--print-address=1"], name="dbus-daemon", stdout=subprocess.PIPE, stderr=log)
    address = desktop_session.read_line(bus.stdout.fileno(), timeout=20.0).strip()
    if not address:
        raise SystemExit("demo: the private session bus did not start")
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    # No accessibility bus on this desktop: GTK would only warn about it.
    env["NO_AT_BRIDGE"] = "1"
    # The watcher first, and the panel once it answers: the panel's own
    # --watcher asks the watcher it has just started on a thread for its
    # items before that watcher is on the bus, and dies of it now and then.
    desk.spawn(["status-notifier-watcher"], name="tray watcher", env=env, stdout=log, stderr=log)
    wait_for("the tray watcher's start",
             lambda: watcher_property(env, "IsStatusNotifierHostRegistered") is not None)
    desk.spawn(["gtk-sni-tray-standalone", "--top", "--end",
                "--size", str(PANEL_SIZE), "--color", "#3c3b4a"],
               name="tray host", env=env, stdout=log, stderr=log)
    log.close()
    # Qt looks for a tray once, when the client creates its icon.
    wait_for("the tray host's start",
             lambda: "true" in (watcher_property(env, "IsStatusNotifierHostRegistered") or ""))


def open_tray_menu(desk, env):
    """Right-clicks the client's icon, the only one on the panel, at the
    panel's right end; the host opens the item's menu (com.canonical.dbusmenu)."""
    # gdbus prints an empty list of items as "(<@as []>,)".
    wait_for("the client's tray icon",
             lambda: "'" in (watcher_property(env, "RegisteredStatusNotifierItems") or ""))
    width = int(desk.screen.split("x")[0])
    subprocess.run(["xdotool", "mousemove", str(width - PANEL_SIZE // 2), str(PANEL_SIZE // 2),
                    "click", "3"], env=env, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", default=os.path.join(ROOT, "build", "linux", "k7m-voice"))
    parser.add_argument("--screenshot", default=os.path.join(ROOT, "build", "demo.png"))
    args = parser.parse_args()

    display = os.environ.get("DISPLAY")
    with desktop_session.DesktopSession(window_manager=not display, use_display=display) as desk:
        # Start in a call, so the window, the title and the tray show it.
        desk.standin.configure(autojoin=1, count=3)
        env = desk.env
        if display:
            # The user's own session bus, so the tray icon appears in their panel.
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
                env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        output = {}
        if not display:
            start_tray_host(desk, env)
            # The engine's notes (no sandbox for root, ...) are kept for a
            # failure instead of mixing into what the demo says.
            output["stdout"] = open(os.path.join(desk.tmp, "client.log"), "wb")
            output["stderr"] = subprocess.STDOUT
        client = desk.spawn([args.client], env=env, **output)
        desk.standin.wait_for_event(lambda e: e["type"] == "load", timeout=60)
        print("The client shows https://%s/voice/ served by the local stand-in."
              % desk.service_host)
        if display:
            print("Quit it from its tray menu (\"Выйти из приложения\") or press Ctrl+C here.")
            try:
                client.wait()
            except KeyboardInterrupt:
                pass
            return 0
        time.sleep(3)
        try:
            open_tray_menu(desk, env)
        except SystemExit:
            with open(os.path.join(desk.tmp, "client.log"), errors="replace") as log:
                sys.stderr.write(log.read()[-3000:])
            raise
        time.sleep(1.5)  # the menu's fade-in
        os.makedirs(os.path.dirname(args.screenshot), exist_ok=True)
        subprocess.run(["/usr/bin/import", "-window", "root", args.screenshot],
                       env=desk.env, check=True)
        # The client alone first, as a desktop ending the session would: it
        # ends its engine's processes itself, and quietly. The tray host and
        # the bus go with the private desktop.
        client.send_signal(signal.SIGTERM)
        try:
            client.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        print("No display here: the client ran on a private Xvfb with a tray host; "
              "screenshot, with its tray menu open, saved to %s" % args.screenshot)
    return 0


if __name__ == "__main__":
    desktop_session.install_signal_handlers()
    sys.exit(main())
