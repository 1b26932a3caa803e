"""What every private test desktop has in common: a temporary tree with a
HOME and XDG folders of its own, the caller's desktop kept out of the
environment, programs started in process groups of their own and all ended
when the session closes (on failure and on interruption too), Xvfb, a
private D-Bus session bus that starts no service by itself, stand-ins that
report on standard output in JSON lines, and the command line that runs one
command on such a desktop.

The X11 desktop (tests/e2e/desktop_session.py) and the Wayland desktop
(tests/wayland/wayland_session.py) are PrivateSession subclasses that add
their display server and the services they model.

Uses the Python standard library only; run it with /usr/bin/python3.
"""

import argparse
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


class SessionError(RuntimeError):
    pass


class WaitTimedOut(SessionError, AssertionError):
    """A wait that ran out: a broken session to the harness, a failed
    expectation to a test."""


# Variables of the caller's desktop that must not leak into the private one.
FOREIGN_DESKTOP_VARS = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "SESSION_MANAGER", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
    "QT_QPA_PLATFORMTHEME", "QTWEBENGINE_CHROMIUM_FLAGS",
)

# A session bus like the standard one, but with no service folders: nothing
# is started on demand, so no real notification server, portal or
# accessibility bus that happens to be installed answers where a test
# decides which one is there. LISTEN is the bus's <listen> address.
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{listen}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


def bus_config(listen):
    return _BUS_CONFIG.format(listen=listen)


def clean_env():
    """The caller's environment without its desktop, and with no bus: a
    program must not autolaunch one that would outlive the test."""
    env = {k: v for k, v in os.environ.items() if k not in FOREIGN_DESKTOP_VARS}
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    return env


def wait_until(predicate, timeout=20.0, what="condition", interval=0.05):
    """Polls until predicate() is truthy and returns its value. The timeout
    only guards against a hang; nothing asserts on speed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise WaitTimedOut("timed out waiting for %s" % what)
        time.sleep(interval)


def read_line(fd, timeout):
    """Reads up to a newline from a pipe without blocking past `timeout`."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace").strip()


class JsonLines:
    """A file a stand-in appends JSON objects to, one per line."""

    def __init__(self, path):
        self.path = path

    def entries(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            try:
                found.append(json.loads(line))
            except ValueError:
                pass  # a line still being written
        return found


# --- processes ------------------------------------------------------------------

def die_with_parent():
    """Runs in each child before exec: if the harness dies without cleaning
    up (SIGKILL from a test driver's timeout), the child gets SIGTERM."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


def adopt_orphans():
    """Makes this process the reaper of its descendants' orphans: a server
    that does not wait for its own children (weston does not wait for
    XWayland) leaves them to the init of a container, which may never reap
    them."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except OSError:
        pass


def end_process_group(proc, already_ended=False, grace=5.0):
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


def end_process(proc):
    """Ends a process and its group, then reaps what of the group became
    ours (see adopt_orphans)."""
    end_process_group(proc)
    while True:
        try:
            pid, _ = os.waitpid(-proc.pid, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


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


# --- the session ------------------------------------------------------------------

class PrivateSession:
    """The part of a private desktop that does not depend on its display
    server. Subclasses implement start() (calling make_tree first) and the
    `env` property."""

    TMP_PREFIX = "k7m-session-"
    LABEL = "session"   # prefix of what it writes on standard error

    def __init__(self, *, verbose=False, keep_temp=False):
        self.verbose = verbose
        self.keep_temp = keep_temp
        self.tmp = None
        self.home = None
        self.xdg = None
        self.bus_address = None
        self._processes = []   # (name, Popen), ended in reverse order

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
        raise NotImplementedError

    def close(self):
        """Ends every process this session started, newest first, then removes
        the temporary tree. Safe to call more than once."""
        while self._processes:
            name, proc = self._processes.pop()
            end_process(proc)
            if self.verbose:
                sys.stderr.write("%s: ended %s (%d)\n" % (self.LABEL, name, proc.pid))
        if self.tmp and not self.keep_temp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def make_tree(self, home_parent=None):
        """The temporary tree: HOME (under `home_parent` when the caller
        keeps it across sessions), the XDG base folders in it, and a private
        runtime folder (0700)."""
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        self.home = os.path.join(home_parent or self.tmp, "home")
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

    @property
    def env(self):
        """The environment for a program on this desktop (a fresh copy)."""
        raise NotImplementedError

    # --- running programs -------------------------------------------------------

    def spawn(self, argv, *, name=None, env=None, **popen_args):
        """Starts a program on this desktop and keeps it to end on close."""
        proc = subprocess.Popen(argv, env=env or self.env, start_new_session=True,
                                preexec_fn=die_with_parent, **popen_args)
        self._processes.append((name or os.path.basename(argv[0]), proc))
        return proc

    def run(self, argv, *, timeout=None, **spawn_args):
        """Runs a program to its end; returns its exit status (128 + N when a
        signal N ended it). Its helpers, which share its process group, may
        not outlive it."""
        proc = self.spawn(argv, **spawn_args)
        try:
            status = proc.wait(timeout=timeout)
        finally:
            self.end(proc)
        return 128 - status if status < 0 else status

    def end(self, proc):
        """Ends a program started with spawn, and its process group."""
        end_process(proc)
        self._processes = [(n, p) for n, p in self._processes if p is not proc]

    # --- parts --------------------------------------------------------------------

    def log_file(self, name):
        return open(os.path.join(self.tmp, name), "ab")

    def _spawn_reporting_fd(self, make_argv, *, name, log_name, env, timeout=30.0):
        """Starts a program that writes one line (its display, its address)
        to the descriptor make_argv(fd) names; returns that line."""
        read_fd, write_fd = os.pipe()
        try:
            with self.log_file(log_name) as log:
                self.spawn(make_argv(write_fd), name=name, env=env, pass_fds=(write_fd,),
                           stdout=log, stderr=log)
            os.close(write_fd)
            write_fd = None
            return read_line(read_fd, timeout)
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)

    def start_xvfb(self, screen, log_name="xvfb.log"):
        """Starts an Xvfb of this session; returns its display name (":N")."""
        text = self._spawn_reporting_fd(
            lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", screen,
                        "-nolisten", "tcp"],
            name="Xvfb", log_name=log_name, env=clean_env())
        if not text.isdigit():
            raise SessionError("Xvfb did not report a display (see %s)"
                               % os.path.join(self.tmp, log_name))
        return ":" + text

    def bus_config_file(self, listen="unix:tmpdir=/tmp"):
        """The configuration of this session's private buses (written once)."""
        path = os.path.join(self.tmp, "session-bus.conf")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(bus_config(listen))
        return path

    def start_bus(self):
        """Starts one private session bus for the whole session; sets
        bus_address."""
        bus_dir = os.path.join(self.tmp, "bus")
        os.makedirs(bus_dir, mode=0o700)
        config = self.bus_config_file("unix:dir=" + bus_dir)
        address = self._spawn_reporting_fd(
            lambda fd: ["dbus-daemon", "--config-file=" + config, "--nofork",
                        "--print-address=%d" % fd],
            name="dbus-daemon", log_name="dbus.log", env=clean_env())
        if not address.startswith("unix:"):
            raise SessionError("dbus-daemon did not report an address (see dbus.log)")
        self.bus_address = address

    def start_reporting(self, argv, name, env):
        """Starts a stand-in whose standard output is JSON lines, into a file
        (no pipe to fill up), and waits for its "ready" report; returns the
        JsonLines of its reports."""
        out_path = os.path.join(self.tmp, name + ".out")
        with open(out_path, "wb") as out, self.log_file(name + ".log") as err:
            proc = self.spawn(argv, name=name, env=env, stdout=out, stderr=err)
        lines = JsonLines(out_path)

        def ready():
            if proc.poll() is not None:
                raise SessionError("%s ended with status %d (see %s.log)"
                                   % (name, proc.returncode, name))
            return any(e.get("event") == "ready" for e in lines.entries())
        wait_until(ready, 30.0, name + " to own its name")
        return lines


def command_main(parser, open_session, announce):
    """The command line of a harness: OPTIONS [--] CMD [ARGS...] runs CMD on
    the session open_session(args) makes and exits with CMD's status (125
    when the session could not be made, 130 when interrupted).
    announce(session) is the line written with --keep-temp or --verbose."""
    parser.add_argument("--keep-temp", action="store_true",
                        help="keep the temporary tree (logs, HOME) and print its path")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    install_signal_handlers()
    try:
        with open_session(args) as session:
            if args.keep_temp or args.verbose:
                sys.stderr.write("%s: %s\n" % (parser.prog, announce(session)))
            return session.run(command)
    except KeyboardInterrupt:
        return 130
    except (SessionError, OSError) as e:
        sys.stderr.write("%s: %s\n" % (parser.prog, e))
        return 125
