#!/usr/bin/python3
"""The client's cost against a bare QtWebEngine window and Chromium showing
the same call page, side by side in one private desktop: start-up, memory,
idle CPU visible and hidden in the tray, a call kept alive while hidden, and
(on request) a long soak. Prints figures; asserts nothing.

    cmake --preset bench && cmake --build --preset bench
    bench/client_vs_bare.py [--rounds N] [--build DIR] [--hidden-minutes M] [--soak M]

One private desktop holds everything: Xvfb, the stand-in service over TLS, a
private D-Bus session with a tray host (tests/e2e/sni_watcher.py), so the
client registers its tray icon as on a real desktop and can hide to it.
Programs (a fresh profile and XDG folders each time):

  client      the client, window shown ("graphics" at its default, "auto":
              software drawing on a machine without a GPU)
  client-gpu  the same with "graphics": "gpu" in its settings.json and the
              engine without --disable-gpu: the GPU path, through whatever
              OpenGL driver the machine has (Mesa's llvmpipe without a GPU)
  bare        bench/bare_webview: a QWebEngineView with the engine's defaults
  chromium    /usr/bin/chromium --app (a fresh --user-data-dir), when installed
  closed      the client, its window closed to the tray once the call title shows
  minimized   the client started with --minimized

Each round starts each of them once, in a rotating order so that the load of
the machine (other builds on the same two cores) falls on all alike; the
table shows medians over the rounds. The call page is the stand-in's meeting
page in a call: a clock ticking once a second, the page's title showing the
call state as the client's bridge writes it; after --media-delay seconds the
microphone (Chromium's fake capture device) opens and goes through a loopback
WebRTC call inside the page (two RTCPeerConnections), whose received audio
plays. Figures per run:

  mapped   exec -> the first top-level window mapped (X MapNotify)
  title    exec -> the call title in the window name (_NET_WM_NAME)
  own      memory of the whole process tree in the call before the media
           starts: every physical page its processes map, counted once
           (MiB). It is the tree's PSS with nothing else on the machine, and
           unlike PSS it does not shrink while another program (another
           engineer's QtWebEngine test) maps the same libraries.
  pss      proportional set size of the whole process tree, same moment
  cpu      CPU time of the whole tree over --idle seconds in that state, per
           10 s (ms); "X" is the X server's own time in the same span, where
           a shown window's drawing lands. For "closed" the span starts 15 s
           after the close, once the page's one full garbage collection on
           going out of view is over
  hide     (closed) CPU of the whole tree in the 15 s after the close, in ms:
           hiding the window, and that collection
  own/pss/cpu+call  the same with the microphone and the WebRTC call running
  audio    inbound-rtp bytes per second of the call over that span

With --hidden-minutes M (default 6; 0 skips) the client then keeps the call
hidden for M minutes, closed to the tray and started with --minimized: bytes
received and CPU minute by minute, and a toggle hotkey at the end timed to
the page acting on it. With --soak M the client stays M minutes on the call
page, shown, the microphone toggled by the hotkey every 2 s and the
participant count changing every 5 s: whole-tree PSS over time.

--variant NAME='[PROGRAM:] KEY=VALUE --engine-flag ...' adds a column: the
client (or bare, closed, minimized) with more environment and engine flags
(added to QTWEBENGINE_CHROMIUM_FLAGS); that is how the engine settings in
bench/README.md were measured.

Run as root (page frame numbers for "own") with /usr/bin/python3
(python3-xlib, python3-dbus and python3-gi for the tray host).
"""

import argparse
import array
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, XK, Xatom, display as xdisplay, error as xerror, protocol
from Xlib.ext import xtest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import desktop_session  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
CALL_PHRASE = "микрофон"
CHROMIUM = "/usr/bin/chromium"
# The flags a comparable Chromium gets: no sandbox (root), software drawing as
# the others, none of its own background traffic, a fresh profile each time,
# and no permission prompt (the page's microphone request is granted).
CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--password-store=basic",
                  "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                  "--window-size=460,780"]
SETTLE = 3.0
# A page that goes out of view gets one full garbage collection some 8 s
# later (V8's memory reducer, told by the engine that the page is in the
# background): 20-30 ms of CPU, once. A page started hidden has it while it
# loads. The closed column's span at rest starts after it, and the CPU of
# the first HIDDEN_SETTLE seconds after the close is shown on its own
# ("hide").
HIDDEN_SETTLE = 15.0


# --- processes --------------------------------------------------------------

def _stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def tree(pid):
    """The program's processes: pid, its descendants, and whatever else stays
    in the session it leads (a helper that detached from its parent)."""
    children, session = {}, []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = _stat(int(entry))
        except (OSError, IndexError):
            continue
        if fields[0] in ("Z", "X"):
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
        if int(fields[4]) == pid:
            session.append(int(entry))
    out, todo = set(), [pid]
    while todo:
        p = todo.pop()
        if p in out:
            continue
        out.add(p)
        todo.extend(children.get(p, []))
    return sorted(out | set(session))


def role(pid, leader):
    """What a process of the tree does: the program itself, or the web
    engine's process type (and the utility's service)."""
    if pid == leader:
        return "program"
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            # The engine's processes rewrite their command line into one
            # string joined by spaces.
            args = f.read().decode(errors="replace").replace("\0", " ").split()
    except OSError:
        return "gone"
    kind = next((a.split("=", 1)[1] for a in args if a.startswith("--type=")), None)
    if kind is None:
        return os.path.basename(args[0]) if args else "?"
    if kind == "utility":
        service = next((a.split("=", 1)[1] for a in args
                        if a.startswith("--utility-sub-type=")), "")
        return "utility:" + (service.split(".")[0] or "?")
    return kind


def pss_by_role(pids, leader):
    """The tree's PSS split by role (MiB); processes of one role add up."""
    out = {}
    for p in pids:
        value = pss_mib([p])
        if value:
            name = role(p, leader)
            out[name] = out.get(name, 0.0) + value
    return out


def pss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total / 1024


_PRESENT = 1 << 63
_PFN = (1 << 55) - 1


def footprint_mib(pids):
    """Physical memory the tree maps, each page counted once however many of
    its processes map it: the tree's PSS as it would be with nothing else on
    the machine sharing its pages. PSS alone drifts when another program maps
    the same libraries (another QtWebEngine program running on the machine
    makes both Qt columns look smaller). Reads page frame numbers from
    /proc/PID/pagemap (root); None where they cannot be read."""
    frames = set()
    for p in pids:
        regions, current = [], None
        try:
            with open("/proc/%d/smaps" % p) as f:
                for line in f:
                    head = line.split(None, 1)[0]
                    if not head.endswith(":"):
                        start, _, end = head.partition("-")
                        current = (int(start, 16), int(end, 16))
                    elif head == "Rss:" and int(line.split()[1]) > 0:
                        regions.append(current)
            fd = os.open("/proc/%d/pagemap" % p, os.O_RDONLY)
        except OSError:
            continue
        try:
            for start, end in regions:
                entries = array.array("Q")
                entries.frombytes(os.pread(fd, (end - start) // PAGE * 8, start // PAGE * 8))
                frames.update(e & _PFN for e in entries if e & _PRESENT)
        except OSError:
            pass
        finally:
            os.close(fd)
    frames.discard(0)  # present pages read without the right to see frames
    return len(frames) * PAGE / 2**20 if frames else None


def cpu_ms(pids):
    """CPU time (user + system, all threads, ended ones included) per pid."""
    out = {}
    for p in pids:
        try:
            fields = _stat(p)
            out[p] = (int(fields[11]) + int(fields[12])) * 1000 / TICK
        except (OSError, IndexError):
            pass
    return out


class CpuSpan:
    """CPU that a program's tree (and the X server) used between start() and
    stop(); processes that appear in between count from zero."""

    def __init__(self, pid, xserver):
        self.pid, self.xserver = pid, xserver

    def start(self):
        self.t0 = time.monotonic()
        self.before = cpu_ms(tree(self.pid))
        self.x_before = cpu_ms([self.xserver]).get(self.xserver, 0)
        return self

    def stop(self):
        after = cpu_ms(tree(self.pid))
        x_after = cpu_ms([self.xserver]).get(self.xserver, 0)
        seconds = time.monotonic() - self.t0
        used = sum(v - self.before.get(p, 0) for p, v in after.items())
        # Per 10 s, the unit of the figures.
        return used * 10 / seconds, (x_after - self.x_before) * 10 / seconds


# --- X ----------------------------------------------------------------------

class XWatch:
    """Stamps, on this process's monotonic clock, every top-level window
    mapped and unmapped and every change of a top-level window's name. Runs
    on a thread with a connection of its own."""

    def __init__(self, display_name):
        self.d = xdisplay.Display(display_name)
        self.d.set_error_handler(lambda *args: None)  # windows may go at any time
        self.root = self.d.screen().root
        self.name_atom = self.d.intern_atom("_NET_WM_NAME")
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()
        self.lock = threading.Lock()
        self.records = []   # (time, kind, window id, value)
        self._stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def close(self):
        self._stop = True
        self.thread.join()
        self.d.close()

    def _name(self, window):
        try:
            prop = window.get_full_property(self.name_atom, self.utf8)
        except xerror.XError:
            return None
        return prop.value.decode("utf-8", "replace") if prop is not None else None

    def _record(self, *entry):
        with self.lock:
            self.records.append(entry)

    def _loop(self):
        fd = self.d.fileno()
        while not self._stop:
            select.select([fd], [], [], 0.1)
            batch = []
            try:
                while self.d.pending_events():
                    batch.append((time.monotonic(), self.d.next_event()))
            except xerror.ConnectionClosedError:
                return  # the display went away: the session is ending
            for now, ev in batch:
                try:
                    self._handle(now, ev)
                except xerror.XError:
                    pass

    def _handle(self, now, ev):
        if ev.type == X.CreateNotify and ev.parent == self.root:
            ev.window.change_attributes(event_mask=X.PropertyChangeMask)
            name = self._name(ev.window)
            if name:
                self._record(now, "name", ev.window.id, name)
        elif ev.type == X.MapNotify and ev.event == self.root and not ev.override:
            geometry = ev.window.get_geometry()
            if geometry.width >= 100 and geometry.height >= 100:
                self._record(now, "map", ev.window.id, None)
        elif ev.type == X.UnmapNotify and ev.event == self.root:
            self._record(now, "unmap", ev.window.id, None)
        elif ev.type == X.PropertyNotify and ev.atom == self.name_atom:
            name = self._name(ev.window)
            if name is not None:
                self._record(now, "name", ev.window.id, name)

    def wait(self, kind, since, predicate=lambda wid, value: True, timeout=60.0):
        """The first record of `kind` after `since`: (time, window id, value)."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                for t, k, wid, value in self.records:
                    if k == kind and t >= since and predicate(wid, value):
                        return t, wid, value
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)


class XActions:
    """Keys through XTest and the window manager's close request, from the
    main thread on a connection of its own."""

    def __init__(self, display_name):
        self.d = xdisplay.Display(display_name)
        self.protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.delete = self.d.intern_atom("WM_DELETE_WINDOW")

    def key(self, name, down):
        keycode = self.d.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.d, X.KeyPress if down else X.KeyRelease, keycode)
        self.d.sync()

    def toggle_hotkey(self):
        """Ctrl+Shift+M; returns the wall-clock time of the M key event."""
        self.key("Control_L", True)
        self.key("Shift_L", True)
        at = time.time()
        self.key("m", True)
        self.key("m", False)
        self.key("Shift_L", False)
        self.key("Control_L", False)
        return at

    def close_window(self, wid):
        """What a window manager sends when the user closes the window."""
        window = self.d.create_resource_object("window", wid)
        event = protocol.event.ClientMessage(
            window=window, client_type=self.protocols,
            data=(32, [self.delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.d.sync()

    def close(self):
        self.d.close()


# --- the desktop's session bus and tray host -------------------------------------

def start_bus(desktop):
    """A private session bus and the tray host on it; returns its address."""
    proc = desktop.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         name="dbus-daemon", stdout=subprocess.PIPE)
    address = desktop_session.read_line(proc.stdout.fileno(), timeout=20.0)
    if not address:
        raise SystemExit("client_vs_bare: dbus-daemon gave no address")
    env = desktop.env
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    log = os.path.join(desktop.tmp, "sni_watcher.log")
    with open(log, "wb") as out:
        desktop.spawn(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "e2e", "sni_watcher.py")],
                      name="sni_watcher", env=env, stdout=out, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20.0
    while '"ready"' not in open(log, encoding="utf-8").read():
        if time.monotonic() > deadline:
            raise SystemExit("client_vs_bare: the tray host did not start")
        time.sleep(0.05)
    return address


# --- one run of one program ---------------------------------------------------

class Bench:
    def __init__(self, desktop, args):
        self.desktop = desktop
        self.args = args
        self.standin = desktop.standin
        self.bus = start_bus(desktop)
        self.watch = XWatch(desktop.display_name)
        self.actions = XActions(desktop.display_name)
        self.xserver = next(p.pid for n, p in desktop._processes if n == "Xvfb")
        self.url = "https://%s/voice/" % desktop.service_host
        # The client's configuration folder is named after its identifier,
        # the service host's labels reversed and ".voice".
        self.identifier = ".".join(reversed(desktop.service_host.split("."))) + ".voice"

    def close(self):
        self.watch.close()
        self.actions.close()

    def argv(self, kind, scratch):
        kind = self.program(kind)
        if kind == "bare":
            return [self.args.bare, self.url]
        if kind == "chromium":
            rules = self.desktop._hosts.resolver_rules(self.desktop.service_host, self.desktop.port)
            return [CHROMIUM] + CHROMIUM_FLAGS + [
                "--user-data-dir=" + os.path.join(scratch, "chromium"),
                "--host-resolver-rules=" + rules, "--app=" + self.url]
        return [self.args.client] + (["--minimized"] if kind == "minimized" else [])

    def program(self, kind):
        return self.args.variants[kind][0] if kind in self.args.variants else kind

    def launch(self, kind, knobs):
        """Starts one program on a fresh profile; returns (proc, exec time,
        wall time, scratch folder)."""
        program = self.program(kind)
        self.standin.reset()
        self.standin.configure(**knobs)
        scratch = tempfile.mkdtemp(prefix="k7m-bench-")
        env = self.desktop.env
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                     "XDG_RUNTIME_DIR"):
            env[name] = os.path.join(scratch, name.lower())
            os.makedirs(env[name], mode=0o700)
        if program == "chromium":
            env.pop("QTWEBENGINE_CHROMIUM_FLAGS", None)
            env.pop("QTWEBENGINE_DISABLE_SANDBOX", None)
        if program == "client-gpu":
            folder = os.path.join(env["XDG_CONFIG_HOME"], self.identifier)
            os.makedirs(folder)
            with open(os.path.join(folder, "settings.json"), "w") as f:
                json.dump({"graphics": "gpu"}, f)
            # The session keeps the engine off the GPU for every program;
            # this one gets the engine's GPU path as the setting asks.
            env["QTWEBENGINE_CHROMIUM_FLAGS"] = " ".join(
                f for f in env["QTWEBENGINE_CHROMIUM_FLAGS"].split(" ") if f != "--disable-gpu")
        if kind in self.args.variants:
            _, extra_env, flags = self.args.variants[kind]
            env.update(extra_env)
            if flags:
                env["QTWEBENGINE_CHROMIUM_FLAGS"] += " " + " ".join(flags)
        argv = self.argv(kind, scratch)
        log = open(os.path.join(scratch, "program.log"), "wb")
        wall0, t0 = time.time(), time.monotonic()
        proc = self.desktop.spawn(argv, name=kind, env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        return proc, t0, wall0, scratch

    def end(self, proc, scratch, keep_log=False):
        desktop_session.end_process_group(proc)
        for pid in tree(proc.pid):  # a helper that left the process group
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.desktop._processes = [(n, p) for n, p in self.desktop._processes if p is not proc]
        if keep_log:
            sys.stderr.write(open(os.path.join(scratch, "program.log"), errors="replace").read()[-3000:])
        shutil.rmtree(scratch, ignore_errors=True)

    def event(self, predicate, timeout=60.0):
        try:
            return self.standin.wait_for_event(predicate, timeout=timeout)
        except desktop_session.SessionError:
            return None

    def call_knobs(self, media_delay):
        return dict(autojoin=1, clock=1, call_title=1, rtc=1, stats_every=2000,
                    media_delay=int(media_delay * 1000))

    def startup(self, kind, t0, proc):
        """exec -> mapped and exec -> call title, in seconds (None: not seen)."""
        kind = self.program(kind)
        shown = kind in ("client", "client-gpu", "bare", "chromium", "closed")
        mapped = self.watch.wait("map", t0) if shown else None
        titled = self.watch.wait("name", t0, lambda wid, name: CALL_PHRASE in name)
        return mapped, titled

    def run(self, kind, warmup=False):
        args = self.args
        # The media start after the quiet phase's span, with room to spare.
        media_delay = HIDDEN_SETTLE + args.idle + 4.0
        proc, t0, wall0, scratch = self.launch(kind, self.call_knobs(media_delay))
        ok = False
        try:
            mapped, titled = self.startup(kind, t0, proc)
            if titled is None or (kind != "minimized" and mapped is None):
                sys.stderr.write("client_vs_bare: %s showed no %s\n"
                                 % (kind, "window" if mapped is None else "call title"))
                return None
            result = {"mapped": mapped[0] - t0 if mapped else None, "title": titled[0] - t0}
            if warmup:
                ok = True
                return result
            join = self.event(lambda e: e["type"] == "join")
            rest_from = join["time"] + SETTLE
            if self.program(kind) == "closed":
                hiding = CpuSpan(proc.pid, self.xserver).start()
                self.actions.close_window(mapped[1])
                if self.watch.wait("unmap", mapped[0], lambda wid, v: wid == mapped[1],
                                   timeout=10.0) is None:
                    sys.stderr.write("client_vs_bare: the window did not close to the tray\n")
                    return None
                time.sleep(HIDDEN_SETTLE)
                result["hide"] = hiding.stop()[0] * HIDDEN_SETTLE / 10  # ms in all
                rest_from = time.time()
            # In the call, before the media: the page, its clock, the title.
            time.sleep(max(0.0, rest_from - time.time()))
            result["own"] = footprint_mib(tree(proc.pid))
            span = CpuSpan(proc.pid, self.xserver).start()
            result["pss"] = pss_mib(tree(proc.pid))
            time.sleep(args.idle)
            result["cpu"], result["x"] = span.stop()
            if self.event(lambda e: e["type"] in ("mic", "rtc"), timeout=0) is not None:
                sys.stderr.write("client_vs_bare: the media started inside the quiet span; "
                                 "a busy machine? (%s)\n" % kind)
            # With the microphone and the WebRTC call.
            connected = self.event(lambda e: e["type"] == "rtc" and e.get("state") == "connected",
                                   timeout=media_delay + 60)
            if connected is None:
                sys.stderr.write("client_vs_bare: no WebRTC call in %s\n" % kind)
                return None
            time.sleep(SETTLE)
            result["own_call"] = footprint_mib(tree(proc.pid))
            span = CpuSpan(proc.pid, self.xserver).start()
            since = max(e["id"] for e in self.standin.events())
            result["pss_call"] = pss_mib(tree(proc.pid))
            time.sleep(args.idle)
            result["cpu_call"], result["x_call"] = span.stop()
            stats = [e for e in self.standin.events(since)
                     if e["type"] == "rtc" and e.get("reason") == "timer"]
            if len(stats) >= 2:
                result["audio"] = ((int(stats[-1]["bytes"]) - int(stats[0]["bytes"]))
                                   / (stats[-1]["time"] - stats[0]["time"]))
            else:
                result["audio"] = 0.0
            ok = True
            return result
        finally:
            self.end(proc, scratch, keep_log=not ok)

    # --- the call kept hidden ----------------------------------------------------

    def hidden_call(self, kind, minutes):
        knobs = self.call_knobs(0)
        knobs["stats_every"] = 20000
        proc, t0, _, scratch = self.launch(kind, knobs)
        ok = False
        try:
            mapped, titled = self.startup(kind, t0, proc)
            if titled is None:
                print("  %s: no call title" % kind)
                return
            if kind == "closed":
                self.actions.close_window(mapped[1])
            if self.event(lambda e: e["type"] == "rtc" and e.get("state") == "connected") is None:
                print("  %s: no WebRTC call" % kind)
                return
            time.sleep(SETTLE)

            def last_bytes():
                stats = [e for e in self.standin.events() if e["type"] == "rtc" and "bytes" in e]
                return int(stats[-1]["bytes"]) if stats else 0, stats[-1]["time"] if stats else 0

            rows = []
            start_bytes, _ = last_bytes()
            for minute in range(1, minutes + 1):
                span = CpuSpan(proc.pid, self.xserver).start()
                time.sleep(60.0)
                cpu, _ = span.stop()
                got, _ = last_bytes()
                rows.append((minute, cpu, got, footprint_mib(tree(proc.pid))))
            # The hotkey, at the end of the hidden span.
            since = max(e["id"] for e in self.standin.events())
            pressed = self.actions.toggle_hotkey()
            muted = self.event(lambda e: e["type"] == "mute" and e["id"] > since, timeout=10)
            after = self.event(lambda e: e["type"] == "rtc" and e.get("reason") == "mute"
                               and e["id"] > since, timeout=10)
            self.actions.toggle_hotkey()  # unmute again
            print("  %s, %d min hidden:" % (kind, minutes))
            print("    %6s %16s %22s %8s" % ("minute", "cpu ms/10s", "bytes received", "own MiB"))
            for minute, cpu, got, own in rows:
                print("    %6d %16.0f %22d %8.1f" % (minute, cpu, got, own or 0))
            print("    audio bytes received while hidden: %d -> %d"
                  % (start_bytes, int(after["bytes"]) if after else rows[-1][2]))
            print("    toggle hotkey -> page: %s" % ("%.1f ms" % ((muted["time"] - pressed) * 1000)
                                                      if muted else "no reaction within 10 s"))
            ok = True
        finally:
            self.end(proc, scratch, keep_log=not ok)

    # --- soak ------------------------------------------------------------------------

    def soak(self, minutes, kind="client", media=True):
        knobs = self.call_knobs(0)
        knobs.update(count_every=5000, stats_every=60000)
        if not media:
            knobs.update(rtc=0, mic=0)
        proc, t0, _, scratch = self.launch(kind, knobs)
        ok = False
        try:
            mapped, titled = self.startup(kind, t0, proc)
            if titled is None or (media and self.event(
                    lambda e: e["type"] == "rtc" and e.get("state") == "connected") is None):
                print("soak: no call in the client")
                return
            started = time.monotonic()
            samples, roles, presses, next_press, next_sample = [], [], 0, started, started
            while time.monotonic() - started < minutes * 60:
                now = time.monotonic()
                if now >= next_press:
                    self.actions.toggle_hotkey()
                    presses += 1
                    next_press += 2.0
                if now >= next_sample:
                    pids = tree(proc.pid)
                    split = pss_by_role(pids, proc.pid)
                    samples.append(((now - started) / 60, footprint_mib(pids) or 0,
                                    sum(split.values())))
                    roles.append(((now - started) / 60, split))
                    next_sample += 30.0
                time.sleep(max(0.0, min(next_press, next_sample) - time.monotonic()))
            pids = tree(proc.pid)
            samples.append(((time.monotonic() - started) / 60, footprint_mib(pids) or 0,
                            pss_mib(pids)))
            mutes = len([e for e in self.standin.events() if e["type"] == "mute"])
            print("soak of %s: %d min on the call page, %d hotkey presses, %d reached the page"
                  % (kind, minutes, presses, mutes))
            print("  %9s %9s %9s" % ("minute", "own MiB", "pss MiB"))
            shown = set()
            for minute, own, pss in samples:
                mark = int(minute // 5)
                if mark not in shown or (minute, own, pss) == samples[-1]:
                    shown.add(mark)
                    print("  %9.1f %9.1f %9.1f" % (minute, own, pss))
            for name, index in (("own", 1), ("pss", 2)):
                after5 = [row[index] for row in samples if row[0] >= 5.0]
                if len(after5) >= 2:
                    print("  %s after minute 5: %+.1f MiB (last - first), range %.1f MiB"
                          % (name, after5[-1] - after5[0], max(after5) - min(after5)))
            # Where growth lives: PSS of each kind of process at minute 5,
            # then every 5 minutes.
            marks = [row for row in roles if row[0] >= 5.0]
            marks = [row for i, row in enumerate(marks)
                     if i == 0 or int(row[0] // 5) != int(marks[i - 1][0] // 5)] + marks[-1:]
            if marks:
                names = sorted(set().union(*(r for _, r in marks)))
                print("  pss MiB by process kind, from minute 5:")
                print("  %-28s" % "kind" + "".join("%8.0f" % m for m, _ in marks))
                for name in names:
                    print("  %-28s" % name + "".join("%8.1f" % r.get(name, 0.0) for _, r in marks))
            ok = True
        finally:
            self.end(proc, scratch, keep_log=not ok)


# --- report ---------------------------------------------------------------------

COLUMNS = [("mapped", "mapped s", 1.0, "%.3f"), ("title", "title s", 1.0, "%.3f"),
           ("own", "own MiB", 1.0, "%.1f"), ("pss", "pss MiB", 1.0, "%.1f"),
           ("cpu", "cpu ms", 1.0, "%.0f"), ("x", "X ms", 1.0, "%.0f"),
           ("own_call", "own+call", 1.0, "%.1f"), ("pss_call", "pss+call", 1.0, "%.1f"),
           ("cpu_call", "cpu+call", 1.0, "%.0f"), ("x_call", "X+call", 1.0, "%.0f"),
           ("audio", "audio B/s", 1.0, "%.0f"), ("hide", "hide ms", 1.0, "%.0f")]


def median(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else None


def print_table(results, rounds, kinds, variants):
    print("%d rounds, medians; cpu = ms of CPU per 10 s of the whole process tree; "
          "X = the X server's" % rounds)
    print("%-10s" % "" + "".join("%11s" % title for _, title, _, _ in COLUMNS))
    med = {}
    for kind in kinds:
        med[kind] = {key: median(results[kind], key) for key, _, _, _ in COLUMNS}
        print("%-10s" % kind + "".join(
            "%11s" % ((fmt % med[kind][key]) if med[kind][key] is not None else "-")
            for key, _, _, fmt in COLUMNS))
    def ratio(a, b, key):
        # Each round's pair ran within minutes of each other; the median of
        # the rounds' ratios follows the machine's drifting load less than a
        # ratio of the columns' medians does.
        pairs = [(x[key], y[key]) for x, y in zip(results[a], results[b])
                 if x.get(key) is not None and y.get(key)]
        return "%.2f" % statistics.median(x / y for x, y in pairs) if pairs else "-"
    lines = [("client", "bare"), ("client", "chromium"), ("closed", "client"),
             ("minimized", "client"), ("client-gpu", "client")]
    for kind in kinds:
        if kind in BASE_KINDS:
            continue
        if variants[kind][0] == "bare":  # another yardstick for the client
            lines.append(("client", kind))
        else:
            lines += [(kind, base) for base in ("client", "bare") if base in kinds]
    print("ratios: medians of the rounds' ratios")
    for a, b in lines:
        if a in med and b in med:
            print("%-10s" % ("%s/%s" % (a, b)))
            print("%-10s" % "" + "".join("%11s" % ratio(a, b, key) for key, _, _, _ in COLUMNS))


BASE_KINDS = ("client", "client-gpu", "bare", "chromium", "closed", "minimized")


def parse_variant(text):
    """NAME=[PROGRAM:] TOKENS: a program of BASE_KINDS (default client) run with
    extra environment (KEY=VALUE tokens) and extra engine flags (--tokens,
    added to QTWEBENGINE_CHROMIUM_FLAGS)."""
    name, _, settings = text.partition("=")
    program, env, flags = "client", {}, []
    head, sep, rest = settings.partition(":")
    if sep and head.strip() in BASE_KINDS and " " not in head.strip():
        program, settings = head.strip(), rest
    for token in settings.split():
        if token.startswith("--"):
            flags.append(token)
        elif "=" in token:
            key, _, value = token.partition("=")
            env[key] = value
        else:
            raise argparse.ArgumentTypeError("cannot read %r in variant %s" % (token, name))
    if not name or name in BASE_KINDS or program == "chromium":
        raise argparse.ArgumentTypeError("bad variant %r" % text)
    return name, (program, env, flags)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--client", help="the client program (default BUILD/k7m-voice)")
    parser.add_argument("--bare", help="the bare window (default BUILD/bench/bare_webview)")
    parser.add_argument("--idle", type=float, default=20.0,
                        help="seconds of each CPU span (default 20; figures are per 10 s)")
    parser.add_argument("--only", default="client,client-gpu,bare,chromium,closed,minimized",
                        help="comma-separated programs to start (default all)")
    parser.add_argument("--hidden-minutes", type=int, default=6,
                        help="minutes of the hidden call check (0 skips it)")
    parser.add_argument("--soak", type=int, default=0, metavar="MINUTES",
                        help="minutes of the soak on the call page (default 0: none)")
    parser.add_argument("--soak-as", default="client", metavar="NAME",
                        help="what the soak runs: client (default) or a --variant of it")
    parser.add_argument("--soak-without-media", action="store_true",
                        help="the soak's call without the microphone and the WebRTC call")
    parser.add_argument("--variant", action="append", type=parse_variant, default=[],
                        metavar="NAME=[PROGRAM:]SETTINGS",
                        help="one more column: PROGRAM (client, client-gpu, bare, closed, "
                             "minimized; default client) with KEY=VALUE environment and "
                             "--engine-flags, "
                             "e.g. sw='QT_QUICK_BACKEND=software --enable-low-end-device-mode'")
    args = parser.parse_args()
    args.variants = dict(args.variant)
    args.client = args.client or os.path.join(args.build, "k7m-voice")
    args.bare = args.bare or os.path.join(args.build, "bench", "bare_webview")
    kinds = [k for k in args.only.split(",") if k] + list(args.variants)
    needed = [args.client]
    if any((args.variants[k][0] if k in args.variants else k) == "bare" for k in kinds):
        needed.append(args.bare)
    for path in needed:
        if not os.access(path, os.X_OK):
            sys.exit("missing %s: build the bench preset first" % path)
    if "chromium" in kinds and not os.access(CHROMIUM, os.X_OK):
        sys.stderr.write("no %s: the Chromium column is left out\n" % CHROMIUM)
        kinds.remove("chromium")

    with desktop_session.DesktopSession() as desktop:
        bench = Bench(desktop, args)
        try:
            results = {kind: [] for kind in kinds}
            if args.rounds > 0:
                for kind in kinds:  # file caches warm for all alike
                    bench.run(kind, warmup=True)
            for round_index in range(args.rounds):
                # Rotate, so drift in the machine's load hits every program alike.
                order = kinds[round_index % len(kinds):] + kinds[:round_index % len(kinds)]
                for kind in order:
                    result = bench.run(kind)
                    results[kind].append(result or {})  # a failed run keeps its round's place
                    if result is not None:
                        sys.stderr.write("%s: %s\n" % (kind, json.dumps(
                            {k: round(v, 3) if v is not None else None for k, v in result.items()})))
            if args.rounds > 0:
                print_table(results, args.rounds, kinds, args.variants)
            if args.hidden_minutes > 0:
                print("call hidden in the tray (stats every 20 s, hotkey at the end):")
                for kind in ("closed", "minimized"):
                    bench.hidden_call(kind, args.hidden_minutes)
            if args.soak > 0:
                bench.soak(args.soak, args.soak_as, media=not args.soak_without_media)
        finally:
            bench.close()


if __name__ == "__main__":
    desktop_session.install_signal_handlers()
    main()
