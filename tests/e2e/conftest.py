"""Fixtures for end-to-end tests of the real client. The tests run inside a
private desktop made by with-desktop (Xvfb, openbox, a D-Bus session, the
stand-in service over TLS); each test gets fresh XDG directories, so nothing
leaks from one client to the next.

Run through ctest, or by hand:
    tests/e2e/with-desktop --wm -- env K7M_CLIENT=build/linux/k7m-voice \
        /usr/bin/python3 -m pytest -q tests/e2e
"""

import os
import signal
import subprocess
import sys
import time

import pytest
from Xlib import X, Xatom, Xutil, display as xdisplay, error as xerror

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_session  # noqa: E402
from desktop_session import wait_until  # noqa: E402,F401  (the tests import it from here)

CLIENT = os.environ.get("K7M_CLIENT", "")


class X11:
    """A few window-manager views of the display, through python3-xlib."""

    def __init__(self):
        self.d = xdisplay.Display()
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom

    def windows_of(self, pid):
        """Top-level client windows whose _NET_WM_PID is pid, mapped or not."""
        found = []
        pid_atom = self.atom("_NET_WM_PID")

        def walk(window):
            try:
                children = window.query_tree().children
            except Exception:
                return
            for child in children:
                try:
                    prop = child.get_full_property(pid_atom, Xatom.CARDINAL)
                except Exception:
                    prop = None
                if prop is not None and prop.value[0] == pid:
                    found.append(child)
                else:
                    walk(child)

        walk(self.root)
        return found

    def title(self, window):
        """None while the window has no title, or is gone. Read in one request:
        get_full_property reads a long value in two, and a title that changes
        between them comes back as a mix of both."""
        try:
            prop = window.get_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"),
                                       0, 1 << 16)
        except (xerror.BadWindow, xerror.BadDrawable):
            return None
        return bytes(prop.value).decode("utf-8") if prop is not None else None

    def viewable(self, window):
        """False for a window that is gone: the client and the window manager
        make and destroy windows while a test looks."""
        try:
            return window.get_attributes().map_state == X.IsViewable
        except (xerror.BadWindow, xerror.BadDrawable):
            return False

    def inner_geometry(self, window):
        """(x, y, width, height) of the client area in root coordinates."""
        g = window.get_geometry()
        pos = window.translate_coords(self.root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def net_wm_state(self, window):
        try:
            prop = window.get_full_property(self.atom("_NET_WM_STATE"), Xatom.ATOM)
        except (xerror.BadWindow, xerror.BadDrawable):
            prop = None
        names = set()
        for a in (prop.value if prop is not None else []):
            names.add(self.d.get_atom_name(a))
        return names

    def active_window(self):
        prop = self.root.get_full_property(self.atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW)
        return prop.value[0] if prop is not None and len(prop.value) else 0

    def request_close(self, window):
        """What a close button does: WM_DELETE_WINDOW, not a destroy."""
        from Xlib.protocol import event
        protocols = self.atom("WM_PROTOCOLS")
        delete = self.atom("WM_DELETE_WINDOW")
        ev = event.ClientMessage(window=window, client_type=protocols,
                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(ev, event_mask=X.NoEventMask)
        self.d.flush()

    def pixel(self, x, y):
        """(r, g, b) of the root window at (x, y)."""
        image = self.root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
        b, g, r = image.data[0], image.data[1], image.data[2]
        return (r, g, b)

    def sync(self):
        self.d.sync()

    def window_manager_caught_up(self):
        """Returns once the window manager has handled what was asked of it
        before this call: it manages a window of ours, mapped now, only
        after the map requests that came before (it reads them in order)."""
        probe = self.root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
        try:
            # A window that takes no input (ICCCM WM_HINTS) gets no focus,
            # and leaves the active window as it was.
            probe.set_wm_hints(flags=Xutil.InputHint, input=0)
            probe.map()
            self.d.flush()
            wm_state = self.atom("WM_STATE")
            wait_until(lambda: probe.get_full_property(wm_state, wm_state) is not None,
                       what="the window manager to manage a probe window")
        finally:
            probe.destroy()
            self.d.flush()


class Client:
    """One run of the real client with its own XDG directories."""

    def __init__(self, dirs, args=(), env=None, log_name="client"):
        self.dirs = dirs
        self.env = dict(os.environ)
        self.env.update(dirs.env)
        if env:
            self.env.update(env)
        self.log_path = os.path.join(dirs.root, "%s-%d.log" % (log_name, time.monotonic_ns()))
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([CLIENT, *args], env=self.env, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.x = X11()

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def main_window(self, timeout=30.0):
        """The meeting window: the client's top-level window of real size."""
        def find():
            for w in self.x.windows_of(self.pid):
                try:
                    g = w.get_geometry()
                except (xerror.BadWindow, xerror.BadDrawable):
                    continue
                if g.width >= 100 and g.height >= 100:
                    return w
            return None
        return wait_until(find, timeout, "the meeting window of %d" % self.pid)

    def title(self):
        return self.x.title(self.main_window())

    def wait_title(self, predicate, timeout=30.0):
        return wait_until(lambda: (lambda t: t if t is not None and predicate(t) else None)(
            self.title()), timeout, "a window title")

    def viewable(self):
        return self.x.viewable(self.main_window())

    def terminate(self, timeout=30.0):
        """The logout path: SIGTERM, which quits like the menu's quit."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=30.0):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        # The engine's helper processes share the group; none may outlive it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self._log.close()


class Dirs:
    """Fresh XDG directories for one test; HOME stays the session's, whose
    NSS database trusts the stand-in's CA."""

    def __init__(self, root):
        self.root = str(root)
        self.env = {}
        for name, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                          ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        self.identifier = ".".join(reversed(
            os.environ.get(desktop_session.ENV_SERVICE_HOST, "k7m.example").split("."))) + ".voice"

    @property
    def state_file(self):
        return os.path.join(self.env["XDG_STATE_HOME"], self.identifier, ".window-state.json")

    @property
    def autostart_file(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", self.identifier + ".desktop")


@pytest.fixture
def standin():
    s = desktop_session.Standin.from_environment()
    s.reset()
    yield s
    s.reset()


@pytest.fixture
def dirs(tmp_path):
    return Dirs(tmp_path)


@pytest.fixture
def launch(dirs):
    """launch(args=(), env=None) starts the client; every client a test
    started is ended when it finishes."""
    started = []

    def start(args=(), env=None, log_name="client"):
        assert CLIENT, "K7M_CLIENT must name the client executable"
        client = Client(dirs, args, env, log_name)
        started.append(client)
        return client

    yield start
    for client in started:
        client.kill()


@pytest.fixture
def x11():
    return X11()
