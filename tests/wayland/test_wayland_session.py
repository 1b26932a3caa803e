"""The Wayland harness itself: a private weston, bus and stand-ins come up,
a Qt program runs on them and binds its shortcuts through the portal
stand-in, XWayland serves X clients, and nothing is left behind.

    /usr/bin/python3 -m pytest -q tests/wayland
with K7M_WAYLAND_PROBE set to the built wayland_probe (ctest sets it).
"""

import os
import select
import stat
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import wayland_session  # noqa: E402
from wayland_session import WaylandSession  # noqa: E402

PROBE = os.environ.get("K7M_WAYLAND_PROBE", "")
needs_probe = pytest.mark.skipif(not os.path.isfile(PROBE),
                                 reason="K7M_WAYLAND_PROBE is not a built wayland_probe")


class Lines:
    """Reads a child's standard output line by line without blocking past a
    deadline."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""
        self.seen = []

    def wait_for(self, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                if predicate(line):
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no matching line within %.0f s; got %r"
                                     % (timeout, self.seen))
            if select.select([self.fd], [], [], remaining)[0]:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    raise AssertionError("output ended; got %r" % self.seen)
                self.buffer += chunk
                *complete, self.buffer = self.buffer.split(b"\n")
                self.seen.extend(c.decode("utf-8", "replace") for c in complete)


def call(desktop, argv):
    return subprocess.run(argv, env=desktop.env, capture_output=True, text=True, timeout=30)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in (b"Z", b"X")


def test_compositor_bus_and_stand_ins_come_up_and_go():
    with WaylandSession() as desktop:
        runtime = os.stat(desktop.runtime_dir)
        assert stat.S_IMODE(runtime.st_mode) == 0o700
        assert stat.S_ISSOCK(os.stat(desktop.socket_path).st_mode)
        pids = [p.pid for _, p in desktop._processes]
        tmp = desktop.tmp

        info = call(desktop, ["weston-info"])
        assert info.returncode == 0, info.stderr
        assert "wl_compositor" in info.stdout and "xdg_wm_base" in info.stdout

        version = call(desktop, ["gdbus", "call", "--session", "-d",
                                 "org.freedesktop.portal.Desktop", "-o",
                                 "/org/freedesktop/portal/desktop", "-m",
                                 "org.freedesktop.DBus.Properties.Get",
                                 "org.freedesktop.portal.GlobalShortcuts", "version"])
        assert version.stdout.strip() == "(<uint32 1>,)", version.stderr
        host = call(desktop, ["gdbus", "call", "--session", "-d", "org.kde.StatusNotifierWatcher",
                              "-o", "/StatusNotifierWatcher", "-m",
                              "org.freedesktop.DBus.Properties.Get",
                              "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"])
        assert host.stdout.strip() == "(<true>,)", host.stderr
        # Nothing on this bus is started on demand: no real portal can step in.
        other = call(desktop, ["gdbus", "call", "--session", "-d", "org.a11y.Bus", "-o",
                               "/org/a11y/bus", "-m", "org.a11y.Bus.GetAddress"])
        assert other.returncode != 0
    assert not any(alive(pid) for pid in pids)
    assert not os.path.exists(tmp)


@needs_probe
def test_qt_program_on_wayland_binds_and_gets_shortcuts_through_the_portal():
    with WaylandSession(debug=True) as desktop:
        with open(os.path.join(desktop.tmp, "probe.log"), "ab") as err:
            probe = desktop.spawn([PROBE], stdout=subprocess.PIPE, stderr=err)
        out = Lines(probe.stdout)
        out.wait_for(lambda line: line.startswith("platform "))
        assert "platform wayland" in out.seen
        bound = out.wait_for(lambda line: line.startswith(("bound", "bind-error", "open-error")))
        assert bound == "bound toggle=CTRL+SHIFT+m ptt=CTRL+SHIFT+space"

        [bind] = desktop.portal.calls("BindShortcuts")
        assert bind["args"]["shortcuts"][0] == [
            "toggle", {"description": "Микрофон вкл/выкл", "preferred_trigger": "CTRL+SHIFT+m"}]

        desktop.portal.activate("ptt")
        desktop.portal.deactivate("ptt")
        out.wait_for(lambda line: line == "event ptt released")
        events = [line for line in out.seen if line.startswith("event ")]
        assert events == ["event ptt pressed", "event ptt released"]

        # The window is mapped on the compositor, under its title.
        def listed():
            scene = call(desktop, ["weston-debug", "scene-graph"])
            return "K7M Wayland probe" in scene.stdout
        wayland_session.wait_until(listed, 30.0, "the probe's window in weston's scene graph")


@needs_probe
def test_xwayland_serves_x_clients():
    with WaylandSession(xwayland=True, portal=False, tray=False) as desktop:
        assert desktop.x_display and desktop.x_display.startswith(":")
        env = desktop.env
        env["QT_QPA_PLATFORM"] = "xcb"
        with open(os.path.join(desktop.tmp, "probe.log"), "ab") as err:
            probe = desktop.spawn([PROBE], env=env, stdout=subprocess.PIPE, stderr=err)
        out = Lines(probe.stdout)
        out.wait_for(lambda line: line.startswith("platform "))
        assert "platform xcb" in out.seen
        # Without a portal on the bus the program is told so, in one line.
        error = out.wait_for(lambda line: line.startswith(("bound", "bind-error", "open-error")))
        assert error.startswith("bind-error no desktop portal"), error
