#!/usr/bin/python3
"""How long the real client takes from a global hotkey's X key event to the
meeting page acting on it: for the toggle press, the push-to-talk press and
the push-to-talk release. Prints figures; asserts nothing.

Runs inside a private desktop (Xvfb, D-Bus session, the stand-in service):

    tests/e2e/with-desktop -- /usr/bin/python3 bench/hotkey_to_page.py \\
        --client build/linux/k7m-voice [--presses 50] [--shown]

The keys are typed through XTest by this long-running process (python3-xlib),
so no tool start-up lands in the figures. Two figures per kind of event:

  page    the key event -> the stand-in receiving the request that the page's
          microphone button posts when the bridge clicks it. The stand-in
          stamps it with its own wall clock on this machine, compared with
          this process's wall clock at the key event; it includes the page's
          fetch to the stand-in, so it is an upper bound of the hand-over.
  title   the key event -> the new window title (_NET_WM_NAME) seen here as
          a PropertyNotify: the whole road back through the page's title,
          the client's title handler and the X server, on one monotonic clock.

Run with /usr/bin/python3 (python3-xlib).
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, XK, Xatom, display as xdisplay
from Xlib.ext import xtest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import desktop_session  # noqa: E402

MUTED = "микрофон выключен"
UNMUTED = "микрофон включён"


class Session:
    def __init__(self, client, shown):
        self.standin = desktop_session.Standin.from_environment()
        self.standin.reset()
        self.standin.configure(autojoin=1, muted=1)
        self.tmp = tempfile.mkdtemp(prefix="k7m-hotkey-bench-")
        env = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                     "XDG_RUNTIME_DIR"):
            env[name] = os.path.join(self.tmp, name.lower())
            os.makedirs(env[name], mode=0o700)
        args = [os.path.abspath(client)] + ([] if shown else ["--minimized"])
        self.log = open(os.path.join(self.tmp, "client.log"), "wb")
        self.proc = subprocess.Popen(args, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.d = None
        try:
            self._attach()
        except BaseException:
            self.close()
            raise

    def _attach(self):
        # The window is looked for once the page is there: Qt may make and
        # drop windows of its own while it starts.
        self.standin.wait_for_event(lambda e: e["type"] == "load", timeout=60.0)
        self.d = xdisplay.Display()
        self.name_atom = self.d.intern_atom("_NET_WM_NAME")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.window = self._find_window()
        self.window.change_attributes(event_mask=X.PropertyChangeMask)
        self.d.sync()
        self.last_event = 0
        self._wait(lambda: MUTED in self.title(), 60.0, "the muted call in the page")
        self.last_event = max([e["id"] for e in self.standin.events()] or [0])

    def _find_window(self):
        pid_atom = self.d.intern_atom("_NET_WM_PID")

        def find():
            todo = [self.d.screen().root]
            while todo:
                w = todo.pop()
                for child in w.query_tree().children:
                    prop = child.get_full_property(pid_atom, Xatom.CARDINAL)
                    if prop is not None and prop.value[0] == self.proc.pid:
                        if child.get_geometry().width >= 100:
                            return child
                    else:
                        todo.append(child)
            return None

        return self._wait(find, 60.0, "the meeting window")

    @staticmethod
    def _wait(predicate, timeout, what):
        try:
            return desktop_session.wait_until(predicate, timeout, what, interval=0.02)
        except desktop_session.SessionError:
            raise SystemExit("hotkey_to_page: no %s within %.0f s" % (what, timeout)) from None

    def title(self):
        prop = self.window.get_full_property(self.name_atom, self.utf8)
        return prop.value.decode("utf-8") if prop is not None else ""

    def key(self, name, down):
        keycode = self.d.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.d, X.KeyPress if down else X.KeyRelease, keycode)
        self.d.sync()

    def timed_key(self, name, down, phrase):
        """Sends one key event; returns (page ms, title ms) once the page has
        posted its button click and the title shows `phrase`."""
        wall0, mono0 = time.time(), time.monotonic()
        self.key(name, down)
        title_at = page_at = None
        next_poll = 0.0
        deadline = mono0 + 30.0
        while title_at is None or page_at is None:
            now = time.monotonic()
            if now > deadline:
                raise SystemExit("hotkey_to_page: the page did not follow a key event")
            ready, _, _ = select.select([self.d.fileno()], [], [], 0.002)
            if ready or self.d.pending_events():
                while self.d.pending_events():
                    ev = self.d.next_event()
                    if (title_at is None and ev.type == X.PropertyNotify
                            and ev.atom == self.name_atom and phrase in self.title()):
                        title_at = time.monotonic()
            if page_at is None and now >= next_poll:
                next_poll = now + 0.02
                for e in self.standin.events(self.last_event):
                    self.last_event = e["id"]
                    if e["type"] == "mute":
                        page_at = e["time"]
        return (page_at - wall0) * 1e3, (title_at - mono0) * 1e3

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()
        self.log.close()
        if self.d is not None:
            self.d.close()
        self.standin.reset()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--client", default=os.environ.get("K7M_CLIENT", "build/linux/k7m-voice"))
    parser.add_argument("--presses", type=int, default=50)
    parser.add_argument("--pause", type=float, default=0.15,
                        help="seconds between measured key events (default 0.15)")
    parser.add_argument("--shown", action="store_true",
                        help="keep the meeting window shown (default: hidden in the tray)")
    args = parser.parse_args()

    s = Session(args.client, args.shown)
    figures = {"toggle press": [], "push-to-talk press": [], "push-to-talk release": []}
    try:
        # Toggle: the page starts muted; every press flips it. An even count
        # leaves it muted for push-to-talk.
        for i in range(args.presses + args.presses % 2):
            s.key("Control_L", True)
            s.key("Shift_L", True)
            phrase = UNMUTED if i % 2 == 0 else MUTED
            figures["toggle press"].append(s.timed_key("m", True, phrase))
            s.key("m", False)
            s.key("Shift_L", False)
            s.key("Control_L", False)
            time.sleep(args.pause)
        for _ in range(args.presses):
            s.key("Control_L", True)
            s.key("Shift_L", True)
            figures["push-to-talk press"].append(s.timed_key("space", True, UNMUTED))
            time.sleep(args.pause)
            figures["push-to-talk release"].append(s.timed_key("space", False, MUTED))
            s.key("Shift_L", False)
            s.key("Control_L", False)
            time.sleep(args.pause)
    finally:
        for name in ("space", "m", "Shift_L", "Control_L"):
            s.key(name, False)
        s.close()

    print("hotkey -> page, %d presses each, window %s; milliseconds"
          % (args.presses, "shown" if args.shown else "hidden"))
    print("%-22s %8s %8s %8s %8s" % ("", "page med", "page max", "title med", "title max"))
    for name, values in figures.items():
        page = [p for p, _ in values]
        title = [t for _, t in values]
        print("%-22s %8.1f %8.1f %8.1f %8.1f" % (name, statistics.median(page), max(page),
                                                 statistics.median(title), max(title)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
