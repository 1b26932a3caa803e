#!/usr/bin/python3
"""The Windows hotkeys under Wine, from the X keyboard.

    hotkeys_test_x11.py HOTKEYS_TEST_EXE

Wine sees keys typed on the X server only while one of its windows has the
X input focus, and only then checks them against RegisterHotKey. So this
starts the test program's --listen mode (a Wine window with both hotkeys
registered), gives that window the focus with xdotool and types on the X
server: a held Ctrl+Shift+M that the server auto-repeats, a short tap of
Ctrl+Shift+Space, and a Ctrl+Shift+Space whose Space goes up first.

Needs DISPLAY (an Xvfb of the test run), xdotool and wine; WINEPREFIX and
the other WINE* variables are taken from the environment. Prints how long
after the key went up each release arrived; nothing is asserted on time.
"""

import os
import queue
import subprocess
import sys
import threading
import time

TOGGLE = "CmdOrCtrl+Shift+M"
PTT = "CmdOrCtrl+Shift+Space"
VK_M, VK_SPACE = 0x4D, 0x20


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


class Listener:
    def __init__(self, exe):
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe=d")
        self.proc = subprocess.Popen(["timeout", "120", "wine", exe, "--listen"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.split())
        self.lines.put(None)

    def next(self, timeout=10.0):
        try:
            words = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if words is not None:
            self.seen.append(words)
        return words

    def wait_for(self, first_word, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            words = self.next(end - time.monotonic())
            if words is None:
                break
            if words[0] == first_word:
                return words
        raise AssertionError(f"no '{first_word}' line; saw {self.seen}")

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.next(max(0.0, end - time.monotonic()))

    def hotkey_events(self):
        return [(w[0], w[1]) for w in self.seen if w[0] in ("pressed", "released")]

    def stop(self):
        if self.proc.poll() is None:
            try:
                xdotool("key", "q")
                self.proc.wait(timeout=10)
            except (subprocess.SubprocessError, OSError):
                self.proc.kill()
                self.proc.wait()


def release_delay(listener, hotkey, vk):
    """Milliseconds from the key's WM_KEYUP to the release notification."""
    up = [int(w[2]) for w in listener.seen if w[0] == "keyup" and int(w[1]) == vk]
    released = [int(w[2]) for w in listener.seen if w[0] == "released" and w[1] == hotkey]
    if not up or not released:
        return "n/a"
    return f"{released[-1] - up[-1]} ms"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if not os.environ.get("DISPLAY"):
        print("hotkeys_test_x11: needs an X display (run under xvfb-run)", file=sys.stderr)
        return 2
    listener = Listener(sys.argv[1])
    failures = []
    try:
        words = listener.wait_for("ready", timeout=60)
        if words is None:
            raise AssertionError("listener did not start")
        window = subprocess.run(
            ["xdotool", "search", "--sync", "--name", "^k7m hotkeys listener$"],
            check=True, capture_output=True, text=True, timeout=30).stdout.split()[0]
        xdotool("windowfocus", "--sync", window)

        # Held for longer than the server's auto-repeat delay; the modifiers
        # go up before the key.
        xdotool("keydown", "ctrl+shift+m")
        time.sleep(1.5)
        xdotool("keyup", "ctrl", "shift")
        listener.drain(0.3)
        held = listener.hotkey_events()
        if held != [("pressed", TOGGLE)]:
            failures.append(f"held Ctrl+Shift+M before M went up: {held}")
        xdotool("keyup", "m")
        listener.wait_for("released")
        listener.drain(0.2)
        print(f"hotkeys_test_x11: Ctrl+Shift+M released {release_delay(listener, TOGGLE, VK_M)}"
              " after M went up")

        # A short tap.
        xdotool("key", "ctrl+shift+space")
        listener.wait_for("released")
        # Space up first while Ctrl and Shift stay down.
        xdotool("keydown", "ctrl+shift+space")
        listener.drain(0.3)
        xdotool("keyup", "space")
        listener.wait_for("released")
        print(f"hotkeys_test_x11: Ctrl+Shift+Space released "
              f"{release_delay(listener, PTT, VK_SPACE)} after Space went up")
        xdotool("keyup", "ctrl", "shift")
        listener.drain(0.3)

        want = [("pressed", TOGGLE), ("released", TOGGLE),
                ("pressed", PTT), ("released", PTT),
                ("pressed", PTT), ("released", PTT)]
        got = listener.hotkey_events()
        if got != want:
            failures.append(f"notifications: got {got}, expected {want}")
    except (AssertionError, subprocess.SubprocessError, IndexError) as e:
        failures.append(str(e))
    finally:
        listener.stop()

    for failure in failures:
        print(f"hotkeys_test_x11: FAIL {failure}")
    if failures:
        return 1
    print("hotkeys_test_x11: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
