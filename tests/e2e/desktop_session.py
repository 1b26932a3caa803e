#!/usr/bin/python3
"""A private desktop for GUI tests: Xvfb, an optional window manager, a
throw-away HOME whose NSS database trusts a test CA, and the meeting service
stand-in over real TLS. Every process it starts is ended when it closes, on
failure and on interruption too.

    with DesktopSession(window_manager=True) as desktop:
        status = desktop.run(["./k7m-voice"])         # inside dbus-run-session
        standin = desktop.standin                     # talk to the stand-in

Code running inside the session (started by `run` or by the with-desktop
runner) finds the stand-in again with `Standin.from_environment()`.

Uses the Python standard library and Debian's python3-xlib (only with a
window manager); run it with /usr/bin/python3.
"""

import ctypes
import http.client
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

# A session bus like the standard one, but with no service folders: nothing
# is started on demand.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_STANDIN_DIR = os.path.normpath(os.path.join(HERE, "..", "standin"))

# Variables the session exports to the programs it runs.
ENV_PORT = "K7M_STANDIN_PORT"
ENV_CA = "K7M_STANDIN_CA"
ENV_SERVICE_HOST = "K7M_STANDIN_SERVICE_HOST"
ENV_LOG = "K7M_STANDIN_LOG"
ENV_TMP = "K7M_DESKTOP_TMP"

# Variables of the caller's desktop that must not leak into the private one.
_FOREIGN_DESKTOP_VARS = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "SESSION_MANAGER", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
    "QT_QPA_PLATFORMTHEME", "QTWEBENGINE_CHROMIUM_FLAGS",
)

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """Runs in each child before exec: if this harness dies without cleaning
    up (SIGKILL from a test driver's timeout), the child gets SIGTERM."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


class SessionError(RuntimeError):
    pass


def _load_standin_modules(standin_dir):
    if standin_dir not in sys.path:
        sys.path.insert(0, standin_dir)
    import certs  # noqa: E402
    import hosts  # noqa: E402
    return certs, hosts


class Standin:
    """Client of the stand-in's control endpoints (/__standin/...)."""

    def __init__(self, port, ca_file, service_host):
        self.port = port
        self.ca_file = ca_file
        self.service_host = service_host
        self._context = ssl.create_default_context(cafile=ca_file)

    @classmethod
    def from_environment(cls, environ=None):
        environ = os.environ if environ is None else environ
        try:
            return cls(int(environ[ENV_PORT]), environ[ENV_CA], environ[ENV_SERVICE_HOST])
        except KeyError as e:
            raise SessionError("not inside a desktop session: %s is not set" % e) from None

    def request(self, path, host=None, method="GET"):
        """Sends one request over TLS to the stand-in as `host` (default: the
        service host); returns (status, headers, body bytes)."""
        conn = _PinnedHTTPSConnection(host or self.service_host, self.port, self._context)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def _json(self, path):
        status, _, body = self.request(path)
        if status != 200:
            raise SessionError("%s answered %d: %r" % (path, status, body[:200]))
        return json.loads(body)

    def configure(self, **knobs):
        """Sets knobs of the meeting page (autojoin, count, muted, mic, title,
        next, next_mode, next_delay); returns the whole configuration."""
        query = urllib.parse.urlencode({k: str(v) for k, v in knobs.items()})
        return self._json("/__standin/config?" + query)

    def reset(self):
        self._json("/__standin/reset")

    def events(self, since=0):
        return self._json("/__standin/events?since=%d" % since)["events"]

    def wait_for_event(self, predicate, timeout=20.0, since=0):
        """Polls the event log until an event satisfies `predicate`; returns it.
        The timeout only guards against a hang; it asserts nothing about speed."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events(since):
                if predicate(event):
                    return event
            if time.monotonic() > deadline:
                raise SessionError("no matching stand-in event within %.0f s; log: %s"
                                   % (timeout, self.events(since)))
            time.sleep(0.05)


class _PinnedHTTPSConnection(http.client.HTTPSConnection):
    """Connects to 127.0.0.1 but checks the certificate for the given name,
    as the browser does under --host-resolver-rules."""

    def __init__(self, name, port, context):
        super().__init__(name, port, context=context, timeout=10)
        self._tls_context = context

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._tls_context.wrap_socket(raw, server_hostname=self.host)


class DesktopSession:
    def __init__(self, *, window_manager=False, service_host=None, standin_dir=None,
                 screen="1920x1080x24", verbose=False, keep_temp=False, use_display=None):
        self.window_manager = window_manager
        self.standin_dir = os.path.abspath(standin_dir or DEFAULT_STANDIN_DIR)
        self._certs_module, self._hosts = _load_standin_modules(self.standin_dir)
        self.service_host = service_host or self._hosts.DEFAULT_SERVICE_HOST
        self.screen = screen
        self.verbose = verbose
        self.keep_temp = keep_temp
        self.tmp = None
        self.display = None
        # An existing display (e.g. the user's, for a demo) instead of Xvfb.
        self.use_display = use_display
        self.port = None
        self.standin = None
        self._processes = []   # (name, Popen), ended in reverse order
        self._env = None

    # --- lifecycle ----------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="k7m-desktop-")
        self.home = os.path.join(self.tmp, "home")
        self.xdg = {
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "runtime"),
        }
        for path in self.xdg.values():
            os.makedirs(path, exist_ok=True)
        os.chmod(self.xdg["XDG_RUNTIME_DIR"], 0o700)

        self.certs = self._certs_module.make_certificates(
            os.path.join(self.tmp, "certs"), self._hosts.all_hosts(self.service_host))
        self._trust_ca()
        self._start_xvfb()
        if self.window_manager:
            self._start_openbox()
        self._start_standin()
        self.standin = Standin(self.port, self.certs["ca"], self.service_host)

    def close(self):
        """Ends every process this session started, newest first, then removes
        the temporary tree. Safe to call more than once."""
        while self._processes:
            name, proc = self._processes.pop()
            _end_process_group(proc)
            if self.verbose:
                sys.stderr.write("desktop: ended %s (%d)\n" % (name, proc.pid))
        if self.tmp and not self.keep_temp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    # --- environment ----------------------------------------------------------

    def chromium_flags(self):
        rules = self._hosts.resolver_rules(self.service_host, self.port)
        return ('--disable-gpu --use-fake-device-for-media-stream '
                '--host-resolver-rules="%s"' % rules)

    @property
    def env(self):
        """The environment for a program on this desktop (a fresh copy)."""
        env = {k: v for k, v in os.environ.items() if k not in _FOREIGN_DESKTOP_VARS}
        env.update(self.xdg)
        env.update({
            "HOME": self.home,
            "DISPLAY": self.display_name,
            "QT_QPA_PLATFORM": "xcb",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": self.chromium_flags(),
            # Without a bus of its own a program must not autolaunch one that
            # would outlive the test; `run` gives it a private bus instead.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            ENV_PORT: str(self.port),
            ENV_CA: self.certs["ca"],
            ENV_SERVICE_HOST: self.service_host,
            ENV_LOG: self.request_log,
            ENV_TMP: self.tmp,
        })
        return env

    # --- running programs -------------------------------------------------------

    def spawn(self, argv, *, bus=False, name=None, **popen_args):
        """Starts a program on this desktop and keeps it to end on close.
        With bus=True it runs inside its own dbus-run-session."""
        if bus:
            # The program is dbus-run-session's child, not ours; setpriv makes
            # it die with dbus-run-session, which dies with us. The bus starts
            # no service by itself: a real notification server, portal or
            # accessibility bus that happens to be installed must not answer
            # where a test decides which one is there.
            argv = ["dbus-run-session", "--config-file=" + self.bus_config(), "--",
                    "setpriv", "--pdeathsig", "TERM", "--"] + list(argv)
        env = popen_args.pop("env", None) or self.env
        if bus:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        proc = subprocess.Popen(argv, env=env, start_new_session=True,
                                preexec_fn=_die_with_parent, **popen_args)
        self._processes.append((name or os.path.basename(argv[0]), proc))
        return proc

    def bus_config(self):
        """The session bus configuration the private buses run on: every
        name may be owned and nothing is started on demand."""
        path = os.path.join(self.tmp, "session-bus.conf")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(BUS_CONFIG)
        return path

    def run(self, argv, *, bus=True, timeout=None, **popen_args):
        """Runs a program to its end inside a private D-Bus session; returns
        its exit status (128 + N when a signal N ended it)."""
        proc = self.spawn(argv, bus=bus, **popen_args)
        try:
            status = proc.wait(timeout=timeout)
        finally:
            if proc.poll() is None:
                _end_process_group(proc)
            # The program's own helpers (the web engine's processes, the bus)
            # share its process group; none of them may outlive it.
            _end_process_group(proc, already_ended=True)
            self._processes = [(n, p) for n, p in self._processes if p is not proc]
        return 128 - status if status < 0 else status

    # --- parts ------------------------------------------------------------------

    def _trust_ca(self):
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(nssdb, mode=0o700, exist_ok=True)
        db = "sql:" + nssdb
        for args in (["-N", "--empty-password"],
                     ["-A", "-t", "C,,", "-n", "K7M stand-in test CA", "-i", self.certs["ca"]]):
            result = subprocess.run(["certutil", "-d", db] + args, capture_output=True, text=True)
            if result.returncode != 0:
                raise SessionError("certutil %s failed: %s" % (args[0], result.stderr.strip()))

    @property
    def display_name(self):
        return self.use_display or ":%d" % self.display

    def _start_xvfb(self):
        if self.use_display:
            return
        read_fd, write_fd = os.pipe()
        try:
            log = self._log_file("xvfb.log")
            self.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen,
                        "-nolisten", "tcp"],
                       name="Xvfb", pass_fds=(write_fd,), stdout=log, stderr=log,
                       env=self._bare_env())
            os.close(write_fd)
            write_fd = None
            text = _read_line(read_fd, timeout=30.0)
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)
        if not text.strip().isdigit():
            raise SessionError("Xvfb did not report a display (see %s)" %
                               os.path.join(self.tmp, "xvfb.log"))
        self.display = int(text)

    def _start_openbox(self):
        log = self._log_file("openbox.log")
        env = self._bare_env()
        env["DISPLAY"] = self.display_name
        env["HOME"] = self.home
        env.update(self.xdg)
        self.spawn(["openbox", "--sm-disable"], name="openbox", stdout=log, stderr=log, env=env)
        # Ready once it announces itself as the EWMH window manager.
        from Xlib import display as xdisplay  # python3-xlib
        conn = xdisplay.Display(self.display_name)
        try:
            root = conn.screen().root
            atom = conn.intern_atom("_NET_SUPPORTING_WM_CHECK")
            deadline = time.monotonic() + 20.0
            while root.get_full_property(atom, 0) is None:
                if time.monotonic() > deadline:
                    raise SessionError("openbox did not start (see openbox.log)")
                time.sleep(0.02)
        finally:
            conn.close()

    def _start_standin(self):
        self.request_log = os.path.join(self.tmp, "requests.log")
        open(self.request_log, "w").close()
        argv = [sys.executable if sys.executable else "/usr/bin/python3",
                os.path.join(self.standin_dir, "server.py"), "0",
                "--cert", self.certs["cert"], "--key", self.certs["key"],
                "--service-host", self.service_host, "--log", self.request_log]
        if self.verbose:
            argv.append("--verbose")
        proc = self.spawn(argv, name="standin", stdout=subprocess.PIPE,
                          stderr=None if self.verbose else self._log_file("standin.log"),
                          env=self._bare_env())
        line = _read_line(proc.stdout.fileno(), timeout=30.0)
        if not line.startswith("ready "):
            raise SessionError("stand-in did not start: %r" % line)
        self.port = int(line.split()[1])

    def _bare_env(self):
        env = {k: v for k, v in os.environ.items() if k not in _FOREIGN_DESKTOP_VARS}
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        return env

    def _log_file(self, name):
        return open(os.path.join(self.tmp, name), "ab")


def _read_line(fd, timeout):
    """Reads up to a newline from a pipe without blocking past `timeout`."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace").strip()


def _end_process_group(proc, already_ended=False, grace=5.0):
    """SIGTERM to the process's group, then SIGKILL after a grace period."""
    pgid = proc.pid  # every child is started as the leader of its own session
    if not already_ended and proc.poll() is None:
        _signal_group(pgid, signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            _signal_group(pgid, signal.SIGKILL)
            proc.wait()
    # Members of the group that outlived their leader.
    if _group_alive(pgid):
        _signal_group(pgid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while _group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if _group_alive(pgid):
            _signal_group(pgid, signal.SIGKILL)
    if proc.stdout:
        proc.stdout.close()


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _group_alive(pgid):
    """True while a live (not zombie) process belongs to the group. Zombies
    are skipped: in a container nobody may reap orphans, and they hold no
    resources worth waiting for."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces; fields after its ')' are fixed.
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] not in (b"Z", b"X"):
            return True
    return False


def install_signal_handlers():
    """Turns SIGTERM and SIGHUP into KeyboardInterrupt, so a `with` block's
    cleanup runs when a test driver stops the harness."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupt)
