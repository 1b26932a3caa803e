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

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS_DIR = os.path.normpath(os.path.join(HERE, "..", "harness"))
DEFAULT_STANDIN_DIR = os.path.normpath(os.path.join(HERE, "..", "standin"))

if HARNESS_DIR not in sys.path:
    sys.path.insert(0, HARNESS_DIR)
from private_session import (  # noqa: E402,F401  (the names the suites use)
    PrivateSession, SessionError, clean_env, command_main, end_process_group,
    install_signal_handlers, read_line, wait_until)

# Variables the session exports to the programs it runs.
ENV_PORT = "K7M_STANDIN_PORT"
ENV_CA = "K7M_STANDIN_CA"
ENV_SERVICE_HOST = "K7M_STANDIN_SERVICE_HOST"
ENV_LOG = "K7M_STANDIN_LOG"
ENV_TMP = "K7M_DESKTOP_TMP"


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


class DesktopSession(PrivateSession):
    TMP_PREFIX = "k7m-desktop-"
    LABEL = "desktop"

    def __init__(self, *, window_manager=False, service_host=None, standin_dir=None,
                 screen="1920x1080x24", verbose=False, keep_temp=False, use_display=None):
        super().__init__(verbose=verbose, keep_temp=keep_temp)
        self.window_manager = window_manager
        self.standin_dir = os.path.abspath(standin_dir or DEFAULT_STANDIN_DIR)
        self._certs_module, self._hosts = _load_standin_modules(self.standin_dir)
        self.service_host = service_host or self._hosts.DEFAULT_SERVICE_HOST
        self.screen = screen
        self.display = None
        # An existing display (e.g. the user's, for a demo) instead of Xvfb.
        self.use_display = use_display
        self.port = None
        self.standin = None

    def start(self):
        self.make_tree()
        self.certs = self._certs_module.make_certificates(
            os.path.join(self.tmp, "certs"), self._hosts.all_hosts(self.service_host))
        self._trust_ca()
        if not self.use_display:
            self.display = int(self.start_xvfb(self.screen)[1:])
        if self.window_manager:
            self._start_openbox()
        self._start_standin()
        self.standin = Standin(self.port, self.certs["ca"], self.service_host)

    # --- environment ----------------------------------------------------------

    def chromium_flags(self):
        rules = self._hosts.resolver_rules(self.service_host, self.port)
        return ('--disable-gpu --use-fake-device-for-media-stream '
                '--host-resolver-rules="%s"' % rules)

    @property
    def env(self):
        """The environment for a program on this desktop (a fresh copy).
        Without a bus of its own a program gets none; `run` gives it a
        private bus."""
        env = clean_env()
        env.update(self.xdg)
        env.update({
            "HOME": self.home,
            "DISPLAY": self.display_name,
            "QT_QPA_PLATFORM": "xcb",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": self.chromium_flags(),
            ENV_PORT: str(self.port),
            ENV_CA: self.certs["ca"],
            ENV_SERVICE_HOST: self.service_host,
            ENV_LOG: self.request_log,
            ENV_TMP: self.tmp,
        })
        return env

    @property
    def display_name(self):
        return self.use_display or ":%d" % self.display

    # --- running programs -------------------------------------------------------

    def spawn(self, argv, *, bus=False, name=None, env=None, **popen_args):
        """Starts a program on this desktop and keeps it to end on close.
        With bus=True it runs inside its own dbus-run-session."""
        env = dict(env or self.env)
        if bus:
            # The program is dbus-run-session's child, not ours; setpriv makes
            # it die with dbus-run-session, which dies with us.
            argv = ["dbus-run-session", "--config-file=" + self.bus_config_file(), "--",
                    "setpriv", "--pdeathsig", "TERM", "--"] + list(argv)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return super().spawn(argv, name=name, env=env, **popen_args)

    def run(self, argv, *, bus=True, timeout=None, **popen_args):
        """Runs a program to its end, by default inside a private D-Bus
        session; returns its exit status (128 + N when a signal N ended it)."""
        return super().run(argv, bus=bus, timeout=timeout, **popen_args)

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

    def _start_openbox(self):
        env = clean_env()
        env["DISPLAY"] = self.display_name
        env["HOME"] = self.home
        env.update(self.xdg)
        with self.log_file("openbox.log") as log:
            self.spawn(["openbox", "--sm-disable"], name="openbox", stdout=log, stderr=log,
                       env=env)
        # Ready once it announces itself as the EWMH window manager.
        from Xlib import display as xdisplay  # python3-xlib
        conn = xdisplay.Display(self.display_name)
        try:
            root = conn.screen().root
            atom = conn.intern_atom("_NET_SUPPORTING_WM_CHECK")
            try:
                wait_until(lambda: root.get_full_property(atom, 0) is not None, 20.0,
                           "openbox (see openbox.log)", interval=0.02)
            except SessionError:
                raise SessionError("openbox did not start (see openbox.log)") from None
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
                          stderr=None if self.verbose else self.log_file("standin.log"),
                          env=clean_env())
        line = read_line(proc.stdout.fileno(), timeout=30.0)
        if not line.startswith("ready "):
            raise SessionError("stand-in did not start: %r" % line)
        self.port = int(line.split()[1])
