#!/usr/bin/python3
"""Shows the client working against the local stand-in of the service, with
no real service and nothing changed in the user's own files: a throw-away
HOME trusts a throw-away test CA, and the web engine is pointed at the
stand-in. With a display, the client opens on it until you quit it from its
tray menu or close this script (Ctrl+C); without one, it runs on a private
Xvfb, joins a test call, and saves a screenshot.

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
        client = desk.spawn([args.client], bus=not display, env=env)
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
        os.makedirs(os.path.dirname(args.screenshot), exist_ok=True)
        subprocess.run(["/usr/bin/import", "-window", "root", args.screenshot],
                       env=desk.env, check=True)
        # The client alone first, as a desktop ending the session would: it
        # ends its engine's processes itself, and quietly. It runs as the
        # child of its private bus's dbus-run-session.
        found = subprocess.run(["pgrep", "-P", str(client.pid), "-x", "k7m-voice"],
                               capture_output=True, text=True).stdout.split()
        for pid in found:
            os.kill(int(pid), signal.SIGTERM)
        try:
            client.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        print("No display here: the client ran on a private Xvfb; screenshot saved to %s"
              % args.screenshot)
    return 0


if __name__ == "__main__":
    desktop_session.install_signal_handlers()
    sys.exit(main())
