"""The tray icon and its menu as a desktop's tray host sees them over D-Bus
(StatusNotifierItem, com.canonical.dbusmenu), the menu's commands, the call
state in the tray, and the two global hotkeys typed through the X server."""

import base64
import json
import os
import queue
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request
import zlib

import dbus
import pytest
from Xlib import X, XK, Xatom, display as xdisplay, error as xerror

from conftest import CLIENT, HERE, wait_until

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

IDLE_TITLE = "K7M Голос"
MIC_NEUTRAL = "Микрофон вкл/выкл  (Ctrl+Shift+M)"
MIC_UNMUTE = "Включить микрофон  (Ctrl+Shift+M)"
MIC_MUTE = "Выключить микрофон  (Ctrl+Shift+M)"
ROOM = "Abc_-0123456789xyzXYZ0123456789q"
HOTKEYS_UNAVAILABLE = "global hotkeys unavailable: "
SERVICE_HOST = os.environ.get("K7M_STANDIN_SERVICE_HOST", "k7m.example")

# The menu top to bottom: (name used by the tests, kind, label, enabled).
MENU = [
    ("show", "standard", "Показать окно", True),
    (None, "separator", None, None),
    ("mute", "standard", MIC_NEUTRAL, True),
    ("ptt", "standard", "Говорить, пока зажато: Ctrl+Shift+Space", False),
    ("join", "standard", "Войти по ссылке из буфера обмена", True),
    (None, "separator", None, None),
    ("top", "checkmark", "Поверх всех окон", True),
    ("autostart", "checkmark", "Запускать при входе в систему", True),
    ("reload", "standard", "Перезагрузить страницу", True),
    (None, "separator", None, None),
    ("quit", "standard", "Выйти из приложения", True),
]
POSITION = {name: i for i, (name, *_) in enumerate(MENU) if name}

NEEDS_SNI_PANEL = pytest.mark.skipif(
    not (shutil.which("gtk-sni-tray-standalone") and shutil.which("status-notifier-watcher")),
    reason="needs gtk-sni-tray-standalone (haskell-gtk-sni-tray-utils) and "
           "status-notifier-watcher (haskell-status-notifier-item-utils)")


# --- the tray host ------------------------------------------------------------


class TrayProcess:
    """A tray host run by the test as a panel is by a session: `proc`."""

    def crash(self):
        """A panel that crashes: gone at once, saying nothing."""
        self.proc.kill()
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


class Watcher(TrayProcess):
    """sni_watcher.py on the test's bus: the tray host the client registers with."""

    def __init__(self, *options):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), *options],
            stdout=subprocess.PIPE, text=True)
        self.reports = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.next_report(lambda r: r["event"] == "ready", 20.0)

    def _read(self):
        for line in self.proc.stdout:
            self.reports.put(json.loads(line))

    def next_report(self, predicate, timeout=30.0):
        """Reports are kept, so a later look finds earlier ones too."""
        for report in self.seen:
            if predicate(report):
                return report
        deadline = time.monotonic() + timeout
        while True:
            try:
                report = self.reports.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the tray host got no such report; got %s" % self.seen)
            self.seen.append(report)
            if predicate(report):
                return report

    def item(self):
        registered = self.next_report(lambda r: r["event"] == "registered")
        return Item(registered)

    def tooltip_titles(self):
        while not self.reports.empty():
            self.seen.append(self.reports.get())
        return [r["tooltip"][2] for r in self.seen if r["event"] == "tooltip"]

    def drain(self):
        while not self.reports.empty():
            self.seen.append(self.reports.get())
        return self.seen

    def count(self, event):
        """The latest count the watcher gave with reports of this kind."""
        return max((r["count"] for r in self.drain() if r["event"] == event), default=0)



class Item:
    """The client's StatusNotifierItem and its dbusmenu, as a host calls them."""

    def __init__(self, registered):
        self.registered = registered
        bus = dbus.SessionBus()
        self.sni = bus.get_object(registered["service"], registered["path"], introspect=False)
        self.menu = bus.get_object(registered["service"], self.prop("Menu"), introspect=False)

    def prop(self, name):
        return self.sni.Get(ITEM_IFACE, name, dbus_interface=PROPS_IFACE)

    def tooltip_title(self):
        return str(self.prop("ToolTip")[2])

    def call(self, method):
        getattr(self.sni, method)(10, 20, dbus_interface=ITEM_IFACE)

    def entries(self):
        """The menu's entries as (kind, label, enabled, toggle-state)."""
        _, (_, _, children) = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                                  dbus_interface=MENU_IFACE)
        out = []
        for child in children:
            ident, props, _ = child
            if props.get("type") == "separator":
                out.append((int(ident), "separator", None, None, None))
                continue
            out.append((int(ident), str(props.get("toggle-type", "standard")),
                        str(props["label"]), bool(props.get("enabled", True)),
                        int(props["toggle-state"]) if "toggle-state" in props else None))
        return out

    def entry(self, name):
        return self.entries()[POSITION[name]]

    def label(self, name):
        return self.entry(name)[2]

    def checked(self, name):
        return self.entry(name)[4] == 1

    def click(self, name):
        self.menu.Event(self.entry(name)[0], "clicked", dbus.Int32(0, variant_level=1),
                        dbus.UInt32(0), dbus_interface=MENU_IFACE)


@pytest.fixture
def watcher():
    w = Watcher()
    yield w
    w.close()


# --- keys, clipboard, other X clients ----------------------------------------------


class Keyboard:
    """Keys typed through xdotool (XTest). Whatever a test leaves held is let
    go and lock keys it switched on are switched off, so no key state leaks
    into the next test on the shared display."""

    def __init__(self):
        self.held = []
        self.locks = []
        self.x = xdisplay.Display()

    @staticmethod
    def _xdotool(*args):
        subprocess.run(["xdotool", *args], check=True)

    def down(self, combo):
        self._xdotool("keydown", combo)
        self.held += combo.split("+")

    def up(self, *keys):
        self._xdotool("keyup", *keys)
        self.held = [k for k in self.held if k not in keys]

    def tap(self, combo):
        self._xdotool("key", combo)

    def modifier_state(self):
        return self.x.screen().root.query_pointer().mask

    def switch_on(self, lock, mask):
        self._xdotool("key", lock)
        self.locks.append(lock)
        wait_until(lambda: self.modifier_state() & mask, 5.0, "%s to be on" % lock)

    def close(self):
        if self.held:
            self._xdotool("keyup", *reversed(self.held))
        for lock in self.locks:
            self._xdotool("key", lock)
        self.x.close()


@pytest.fixture
def keyboard():
    k = Keyboard()
    yield k
    k.close()


@pytest.fixture
def clipboard():
    """clipboard(text) makes an xclip process own the clipboard with text."""
    owners = []
    x = xdisplay.Display()
    selection = x.intern_atom("CLIPBOARD")

    def own(data, target="UTF8_STRING"):
        for p in owners:
            p.terminate()
            p.wait()
        wait_until(lambda: x.get_selection_owner(selection) == X.NONE, 5.0, "a free clipboard")
        p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        owners.append(p)
        p.stdin.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        p.stdin.close()
        wait_until(lambda: x.get_selection_owner(selection) != X.NONE, 5.0, "xclip to own it")

    yield own
    for p in owners:
        p.terminate()
        p.wait()
    x.close()


def lock_masks(d):
    """Modifier bits of Caps Lock, Num Lock and Scroll Lock on this server."""
    masks = X.LockMask
    lock_codes = {d.keysym_to_keycode(XK.string_to_keysym(n)) for n in ("Num_Lock", "Scroll_Lock")}
    for index, codes in enumerate(d.get_modifier_mapping()):
        if lock_codes & set(codes) - {0}:
            masks |= 1 << index
    return masks


class KeyGrab:
    """Another X client taking MODIFIERS+KEY (Ctrl+Shift by default) on the
    root window, with every mix of lock modifiers, as a desktop's shortcut
    daemon would. `taken` is False when somebody else already holds the
    combination."""

    def __init__(self, key, modifiers=X.ControlMask | X.ShiftMask):
        self.d = xdisplay.Display()
        root = self.d.screen().root
        keycode = self.d.keysym_to_keycode(XK.string_to_keysym(key))
        locks = lock_masks(self.d)
        caught = xerror.CatchError(xerror.BadAccess)
        subset = 0
        while True:
            root.grab_key(keycode, modifiers | subset, False,
                          X.GrabModeAsync, X.GrabModeAsync, onerror=caught)
            subset = (subset - locks) & locks
            if subset == 0:
                break
        self.d.sync()
        self.taken = caught.get_error() is None

    def close(self):
        if self.d is not None:
            self.d.close()
            self.d = None


@pytest.fixture
def grab():
    grabs = []

    def take(key, modifiers=X.ControlMask | X.ShiftMask):
        g = KeyGrab(key, modifiers)
        grabs.append(g)
        return g

    yield take
    for g in grabs:
        g.close()


def held_by_client(key, grab):
    """True when another client cannot take Ctrl+Shift+KEY (the client holds it)."""
    probe = grab(key)
    probe.close()
    return not probe.taken


# --- the client and the page --------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def inspectable():
    """Client environment that opens the web engine's DevTools endpoint
    (QTWEBENGINE_REMOTE_DEBUGGING, "Qt WebEngine Debugging and Profiling"),
    so that a test can read what the page shows without a hook in the client."""
    return {"QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % free_port()}


def page_value(client, expression):
    """Evaluates `expression` in the client's page through the DevTools
    protocol over a bare WebSocket (RFC 6455) and returns its value."""
    port = int(client.env["QTWEBENGINE_REMOTE_DEBUGGING"].rsplit(":", 1)[1])
    with urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=10) as r:
        page = next(t for t in json.load(r) if t["type"] == "page")
    path = page["webSocketDebuggerUrl"].split("/devtools/", 1)[1]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /devtools/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
        stream = sock.makefile("rb")
        assert b" 101 " in stream.readline()
        while stream.readline() not in (b"\r\n", b""):
            pass
        message = json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
            "expression": expression, "returnByValue": True}}).encode()
        mask = os.urandom(4)
        # A client's frames are masked; a short text frame or a 16-bit length.
        length = (bytes([0x80 | len(message)]) if len(message) < 126
                  else bytes([0x80 | 126]) + struct.pack(">H", len(message)))
        sock.sendall(b"\x81" + length + mask +
                     bytes(b ^ mask[i % 4] for i, b in enumerate(message)))
        while True:
            n = stream.read(2)[1] & 0x7F
            if n >= 126:
                n = struct.unpack(">H" if n == 126 else ">Q", stream.read(2 if n == 126 else 8))[0]
            reply = json.loads(stream.read(n))
            if reply.get("id") == 1:
                return reply["result"]["result"].get("value")


def meeting_loaded(standin, since=0):
    return standin.wait_for_event(
        lambda e: e["type"] == "load" and e["path"].startswith("/voice"), since=since)


def mute_events(standin):
    return [e["muted"] for e in standin.events() if e["type"] == "mute"]


def wait_mutes(standin, count):
    """The page's mute clicks once `count` of them are logged ("true" = muted).
    Each click posts its own request, so clicks that follow each other
    closely may be logged in either order."""
    return wait_until(lambda: (lambda m: m if len(m) >= count else None)(mute_events(standin)),
                      what="%d mute clicks in the page" % count)


def state_of(x11, window):
    """ICCCM WM_STATE: 1 normal, 3 iconic, 0 or None withdrawn; "gone" for
    a window that no longer exists, which no wait takes for a state."""
    try:
        prop = window.get_full_property(x11.atom("WM_STATE"), x11.atom("WM_STATE"))
    except (xerror.BadWindow, xerror.BadDrawable):
        return "gone"
    return prop.value[0] if prop is not None else None


def viewable_top_levels(x11):
    return {w.id for w in x11.root.query_tree().children if x11.viewable(w)}


def frame_of(x11, window):
    while True:
        parent = window.query_tree().parent
        if parent.id == x11.root.id:
            return window
        window = parent


# --- the menu and the icon -----------------------------------------------------------


@pytest.mark.parametrize("entry, checked", [(None, 0), ("file", 1), ("unreadable", 0)],
                         ids=["no-entry", "entry", "query-fails"])
def test_menu_and_icon_as_the_host_reads_them(launch, dirs, standin, watcher, entry, checked):
    if entry == "file":
        os.makedirs(os.path.dirname(dirs.autostart_file))
        with open(dirs.autostart_file, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=K7M Voice\nExec=/bin/true\n")
    elif entry == "unreadable":
        os.makedirs(dirs.autostart_file)  # a directory: the query fails
    launch()
    item = watcher.item()
    # Read by the host the moment the item registered, before any page loaded.
    props = item.registered["properties"]
    assert props["ToolTip"][2] == IDLE_TITLE
    assert props["ItemIsMenu"] is False
    assert props["Id"]
    assert any(w > 0 and h > 0 and px["bytes"] == w * h * 4 for w, h, px in props["IconPixmap"])

    entries = item.entries()
    assert [e[1:4] for e in entries] == [(kind, label, enabled) for _, kind, label, enabled in MENU]
    toggles = {name: entries[POSITION[name]][4] for name in ("top", "autostart")}
    assert toggles == {"top": 0, "autostart": checked}


@pytest.mark.parametrize("start, bring_back", [
    ("hidden", "Activate"), ("hidden", "show"), ("minimized", "Activate"),
])
def test_icon_click_and_show_entry_bring_back_the_window(launch, standin, watcher, x11,
                                                         start, bring_back):
    client = launch(["--minimized"] if start == "hidden" else [])
    item = watcher.item()
    meeting_loaded(standin)
    window = client.main_window()
    if start == "minimized":
        wait_until(lambda: state_of(x11, window) == 1, what="the window to be shown")
        subprocess.run(["xdotool", "windowminimize", "--sync", str(window.id)], check=True)
    wait_until(lambda: not x11.viewable(window), what="the window to be out of sight")
    before = viewable_top_levels(x11)

    if bring_back == "Activate":
        item.call("Activate")
    else:
        item.click("show")

    wait_until(lambda: x11.viewable(window), what="the window to be shown")
    wait_until(lambda: x11.active_window() == window.id, what="the window to get the focus")
    # Nothing but the window's own frame is new on screen: no menu popped up.
    assert viewable_top_levels(x11) - before <= {frame_of(x11, window).id}


@pytest.mark.parametrize("method", ["SecondaryActivate", "ContextMenu"])
def test_other_icon_clicks_leave_the_hidden_window_alone(launch, standin, watcher, x11, method):
    standin.configure(autojoin=1)
    client = launch(["--minimized"])
    item = watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон включён" in t)
    item.call(method)
    # A later command of the menu reaches the page, so the click was handled
    # before it; and the window manager has taken any show that came of it.
    mark = max(e["id"] for e in standin.events())
    item.click("mute")
    standin.wait_for_event(lambda e: e["type"] == "mute", since=mark)
    x11.window_manager_caught_up()
    assert not x11.viewable(client.main_window())


def png_1x1():
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


INVITE = "https://www." + SERVICE_HOST + "/voice/#" + ROOM
NO_LINK = ("В буфере обмена нет ссылки вида " + SERVICE_HOST +
           "/voice/#\u2026 \u2014 скопируйте приглашение и попробуйте снова.")


@pytest.mark.parametrize("data, target, room", [
    ("Приглашение: " + INVITE + " до встречи", "UTF8_STRING", ROOM),
    (SERVICE_HOST + "/voice#" + ROOM + "tail", "UTF8_STRING", ROOM),
    (SERVICE_HOST + "/voice/#" + ROOM[:31], "UTF8_STRING", None),
    ("", "UTF8_STRING", None),
    (png_1x1(), "image/png", None),
    # Past xclip's single-transfer size, so it arrives in INCR chunks.
    ("x" * (6 << 20) + " " + INVITE, "UTF8_STRING", ROOM),
], ids=["full-link", "no-slash-longer-code", "short-code", "empty", "picture", "incremental"])
def test_join_from_clipboard(launch, standin, watcher, clipboard, x11, data, target, room):
    client = launch(["--minimized"], env=inspectable())
    item = watcher.item()
    meeting_loaded(standin)
    clipboard(data, target)
    item.click("join")
    wait_until(lambda: x11.viewable(client.main_window()), what="the window to be shown")
    if room is None:
        wait_until(lambda: page_value(client, "document.getElementById('status').textContent")
                   == NO_LINK, what="the no-link message in the page")
        assert not [e for e in standin.events() if e["type"] == "join"]
    else:
        joined = standin.wait_for_event(lambda e: e["type"] == "join")
        assert joined["room"] == room


def test_join_with_a_clipboard_owner_that_never_answers(launch, standin, watcher, x11):
    client = launch(["--minimized"], env=inspectable())
    item = watcher.item()
    meeting_loaded(standin)
    silent = xdisplay.Display()
    try:
        owner = silent.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        owner.set_selection_owner(silent.intern_atom("CLIPBOARD"), X.CurrentTime)
        silent.sync()  # and never reads the SelectionRequest that follows

        started = time.monotonic()
        item.click("join")
        # The event loop answers the host while the read is still pending.
        assert item.tooltip_title() == IDLE_TITLE
        answered = time.monotonic() - started
        assert not x11.viewable(client.main_window())
        wait_until(lambda: x11.viewable(client.main_window()), what="the window to be shown")
        shown = time.monotonic() - started
        wait_until(lambda: page_value(client, "document.getElementById('status').textContent")
                   == NO_LINK, what="the no-link message in the page")
        assert not [e for e in standin.events() if e["type"] == "join"]
        print("\nhost answered after %.3f s, window shown after %.3f s" % (answered, shown))
    finally:
        silent.close()


def test_always_on_top_follows_the_check_item(launch, standin, watcher, x11):
    client = launch()
    item = watcher.item()
    meeting_loaded(standin)
    window = client.main_window()
    wait_until(lambda: x11.viewable(window), what="the window to be shown")
    for on in (True, False):
        item.click("top")
        wait_until(lambda: ("_NET_WM_STATE_ABOVE" in x11.net_wm_state(window)) == on,
                   what="always-on-top %s" % on)
        assert item.checked("top") == on


def test_autostart_entry_follows_the_check_item(launch, dirs, standin, watcher):
    launch()
    item = watcher.item()
    item.click("autostart")
    wait_until(lambda: os.path.exists(dirs.autostart_file), what="the autostart entry")
    assert item.checked("autostart")
    check = subprocess.run(["desktop-file-validate", dirs.autostart_file],
                           capture_output=True, text=True)
    assert check.returncode == 0 and "error" not in check.stdout, check.stdout
    with open(dirs.autostart_file, encoding="utf-8") as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    assert shlex.split(fields["Exec"]) == [os.path.realpath(CLIENT), "--minimized"]

    item.click("autostart")
    wait_until(lambda: not os.path.exists(dirs.autostart_file), what="the entry to go")
    assert not item.checked("autostart")


def test_autostart_that_cannot_be_written_stays_unchecked(launch, dirs, standin, watcher, x11):
    # A file where the autostart directory belongs: the entry cannot be made.
    os.makedirs(os.path.dirname(os.path.dirname(dirs.autostart_file)), exist_ok=True)
    with open(os.path.dirname(dirs.autostart_file), "w"):
        pass
    client = launch()
    item = watcher.item()
    meeting_loaded(standin)
    window = client.main_window()
    wait_until(lambda: x11.viewable(window), what="the window to be shown")
    item.click("autostart")
    # Menu commands run in order: once "top" has acted, "autostart" is done.
    item.click("top")
    wait_until(lambda: "_NET_WM_STATE_ABOVE" in x11.net_wm_state(window), what="on top")
    assert not item.checked("autostart")


def test_reload_shows_the_window_and_reloads(launch, standin, watcher, x11):
    client = launch(["--minimized"])
    item = watcher.item()
    first = meeting_loaded(standin)
    item.click("reload")
    meeting_loaded(standin, since=first["id"])
    wait_until(lambda: x11.viewable(client.main_window()), what="the window to be shown")


def test_quit_saves_the_window_state_and_exits_0(launch, dirs, standin, watcher):
    client = launch()
    item = watcher.item()
    meeting_loaded(standin)
    item.click("quit")
    assert client.wait() == 0
    assert os.path.exists(dirs.state_file)


# --- call state in the tray ----------------------------------------------------------


def test_tooltip_and_microphone_entry_follow_the_call(launch, standin, watcher, x11):
    standin.configure(autojoin=1, muted=1)
    client = launch(["--minimized"])
    item = watcher.item()
    meeting_loaded(standin)

    def shows(phrase, label):
        title = client.wait_title(lambda t: phrase in t)
        wait_until(lambda: item.label("mute") == label, what="the entry to read %r" % label)
        assert item.tooltip_title() == title
        # What a host that listens to NewToolTip displays.
        wait_until(lambda: watcher.tooltip_titles()[-1:] == [title], what="NewToolTip")

    shows("микрофон выключен", MIC_UNMUTE)
    item.click("mute")
    shows("микрофон включён", MIC_MUTE)
    # Each click's report is a request of its own that may reach the
    # stand-in after the title changed: the first is in before the second
    # click, so their order is the clicks' order.
    assert wait_mutes(standin, 1) == ["false"]
    item.click("mute")
    shows("микрофон выключен", MIC_UNMUTE)
    assert wait_mutes(standin, 2) == ["false", "true"]
    assert not x11.viewable(client.main_window())

    # Out of the call the title is the plain name and the entry neutral again.
    standin.configure(autojoin=0)
    item.click("reload")
    client.wait_title(lambda t: t == IDLE_TITLE)
    wait_until(lambda: item.label("mute") == MIC_NEUTRAL, what="the neutral entry")
    assert item.tooltip_title() == IDLE_TITLE


def test_an_empty_page_title_empties_window_title_and_tooltip(launch, standin, watcher):
    # The engine reports the URL for a document without a title; what the
    # user sees must be the document's own (empty) title instead.
    client = launch(env=inspectable())
    item = watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: t == IDLE_TITLE)
    page_value(client, "document.title = ''")
    wait_until(lambda: item.tooltip_title() == "", what="an empty tooltip")
    # Qt shows the program's name for a window without a title; never the URL.
    assert "://" not in client.title()
    assert client.title() != IDLE_TITLE
    assert item.label("mute") == MIC_NEUTRAL


def png_rgba(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA, non-interlaced PNG such
    as tools/make-icons.sh writes."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), path
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, b"".join(rows)


def same_picture(argb, rgba):
    """An SNI pixmap (ARGB32, network byte order) shows the PNG's pixels:
    every opaque pixel alike, the transparent ones transparent. Edge pixels
    in between may round differently through premultiplied alpha."""
    for i in range(0, len(rgba), 4):
        r, g, b, a = rgba[i:i + 4]
        if a == 255 and tuple(argb[i:i + 4]) != (255, r, g, b):
            return False
        if a == 0 and argb[i] != 0:
            return False
    return len(argb) == len(rgba)


LOOKS = os.path.join(HERE, "..", "..", "icons", "tray")


def shows_look(item, look):
    """The item's 16 px pixmap is the named look's picture."""
    width, height, rgba = png_rgba(os.path.join(LOOKS, "%s-16.png" % look))
    pixmaps = {(int(w), int(h)): bytes(bytearray(px)) for w, h, px in item.prop("IconPixmap")}
    return same_picture(pixmaps.get((width, height), b""), rgba)


def test_icon_look_follows_the_call_and_push_to_talk(launch, standin, watcher, keyboard):
    client = launch(["--minimized"])
    item = watcher.item()
    meeting_loaded(standin)

    def pixmaps():
        return {(int(w), int(h)): bytes(bytearray(px)) for w, h, px in item.prop("IconPixmap")}

    def shows(look):
        width, height, rgba = png_rgba(os.path.join(LOOKS, "%s-16.png" % look))
        wait_until(lambda: same_picture(pixmaps().get((width, height), b""), rgba),
                   what="the %s look" % look)
        return pixmaps()

    # One row per step: what brings the step about, and the look it shows.
    steps = [
        ("no call", lambda: client.wait_title(lambda t: t == IDLE_TITLE), "idle"),
        ("off", lambda: (standin.configure(autojoin=1, muted=1), item.click("reload"),
                         client.wait_title(lambda t: "микрофон выключен" in t)), "mic-off"),
        ("on", lambda: (item.click("mute"),
                        client.wait_title(lambda t: "микрофон включён" in t)), "mic-on"),
        ("off again", lambda: (item.click("mute"),
                               client.wait_title(lambda t: "микрофон выключен" in t)), "mic-off"),
        ("talking", lambda: (keyboard.down("ctrl+shift+space"),
                             client.wait_title(lambda t: "микрофон включён" in t)), "talking"),
        ("let go", lambda: (keyboard.up("space", "shift", "ctrl"),
                            client.wait_title(lambda t: "микрофон выключен" in t)), "mic-off"),
        ("back", lambda: (standin.configure(autojoin=0), item.click("reload"),
                          client.wait_title(lambda t: t == IDLE_TITLE)), "idle"),
    ]
    seen = {}
    for step, act, look in steps:
        act()
        seen.setdefault(look, shows(look))
        # The tooltip stays the page's title, whatever the picture.
        assert item.tooltip_title() == client.title(), step
    assert len({frozenset(p.items()) for p in seen.values()}) == 4
    # Every look carries every size a tray asks for up to 200 % scaling.
    assert {16, 22, 24, 32, 48} <= {w for w, h in seen["mic-off"]}


def test_an_installed_client_names_its_looks_from_the_icon_theme(
        launch, dirs, standin, watcher):
    """The looks as the package installs them, in the test's own data folder:
    a host that draws from the theme gets their names, at the theme's sizes."""
    for look in ("mic-on", "mic-off", "talking"):
        for size in (16, 22, 24, 32, 48, 64):
            target = os.path.join(dirs.env["XDG_DATA_HOME"], "icons", "hicolor",
                                  "%dx%d" % (size, size), "status")
            os.makedirs(target, exist_ok=True)
            shutil.copy(os.path.join(LOOKS, "%s-%d.png" % (look, size)),
                        os.path.join(target, "%s-%s.png" % (dirs.identifier, look)))
    standin.configure(autojoin=1, muted=1)
    client = launch(["--minimized"])
    item = watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон выключен" in t)
    wait_until(lambda: item.prop("IconName") == dirs.identifier + "-mic-off",
               what="the muted look's theme name")
    item.click("mute")
    wait_until(lambda: item.prop("IconName") == dirs.identifier + "-mic-on",
               what="the open microphone's theme name")


# --- hotkeys ------------------------------------------------------------------------------


def test_toggle_hotkey_held_toggles_once(launch, standin, keyboard):
    standin.configure(autojoin=1)
    client = launch(env=inspectable())
    meeting_loaded(standin)
    keyboard.down("ctrl+shift+m")
    wait_mutes(standin, 1)
    time.sleep(1.5)  # the server auto-repeats the held M meanwhile
    keyboard.up("m", "shift", "ctrl")
    # Presses reach the page in order; the second press marks the end of
    # whatever the held one caused, and the page counts the clicks it had.
    keyboard.tap("ctrl+shift+m")
    client.wait_title(lambda t: "микрофон включён" in t)
    assert sorted(wait_mutes(standin, 2)) == ["false", "true"]
    assert page_value(client, "window.standin.muteClicks") == 2
    assert mute_events(standin) == ["true", "false"]


def test_push_to_talk_lasts_until_space_is_up(launch, standin, watcher, keyboard):
    standin.configure(autojoin=1, muted=1)
    client = launch()
    item = watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон выключен" in t)
    keyboard.down("ctrl+shift+space")
    assert wait_mutes(standin, 1) == ["false"]
    client.wait_title(lambda t: "микрофон включён" in t)
    keyboard.up("ctrl", "shift")
    # The toggle's presses reach the client after the modifiers' release, on
    # the same connection and in order. Had that release ended the hold, the
    # page would have been muted first and the talking look gone for good;
    # held, the page is muted by the toggle alone and the look stays.
    keyboard.tap("ctrl+shift+m")
    client.wait_title(lambda t: "микрофон выключен" in t)
    assert shows_look(item, "talking")
    assert sorted(wait_mutes(standin, 2)) == ["false", "true"]
    keyboard.tap("ctrl+shift+m")
    client.wait_title(lambda t: "микрофон включён" in t)
    # Still held from a muted microphone: letting space go mutes it again.
    keyboard.up("space")
    client.wait_title(lambda t: "микрофон выключен" in t)
    wait_until(lambda: shows_look(item, "mic-off"), what="the muted look")
    assert sorted(wait_mutes(standin, 4)) == ["false", "false", "true", "true"]


def test_push_to_talk_tap_ends_muted(launch, standin, keyboard):
    standin.configure(autojoin=1, muted=1)
    client = launch()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон выключен" in t)
    keyboard.tap("ctrl+shift+space")
    # A release handled before its press would do nothing, and the press
    # would then leave the microphone on with a single click.
    assert sorted(wait_mutes(standin, 2)) == ["false", "true"]
    client.wait_title(lambda t: "микрофон выключен" in t)


def test_typing_during_push_to_talk_reaches_the_focused_window(launch, standin, keyboard):
    standin.configure(autojoin=1, muted=1)
    launch(["--minimized"])
    meeting_loaded(standin)

    d = xdisplay.Display()
    try:
        screen = d.screen()
        win = screen.root.create_window(50, 50, 200, 100, 0, screen.root_depth,
                                        event_mask=X.KeyPressMask | X.StructureNotifyMask)
        win.set_wm_name("typing target")
        win.map()
        d.sync()
        wait_until(lambda: win.get_attributes().map_state == X.IsViewable, what="mapped")
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        wait_until(lambda: d.get_input_focus().focus.id == win.id, what="the focus")

        keyboard.down("ctrl+shift+space")
        wait_mutes(standin, 1)
        keyboard.tap("a")
        a = d.keysym_to_keycode(XK.string_to_keysym("a"))

        def typed():
            while d.pending_events():
                ev = d.next_event()
                if ev.type == X.KeyPress and ev.detail == a:
                    return True
            return False

        wait_until(typed, 10.0, "the A key in the focused window")
        keyboard.up("space", "shift", "ctrl")
        assert wait_mutes(standin, 2) == ["false", "true"]
    finally:
        d.close()


def test_hotkeys_act_on_the_hidden_window(launch, standin, watcher, keyboard, x11):
    standin.configure(autojoin=1, muted=1)
    client = launch(["--minimized"])
    watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон выключен" in t)
    keyboard.tap("ctrl+shift+m")
    wait_mutes(standin, 1)
    keyboard.tap("ctrl+shift+m")
    wait_mutes(standin, 2)
    keyboard.tap("ctrl+shift+space")
    assert sorted(wait_mutes(standin, 4)[2:]) == ["false", "true"]
    assert not x11.viewable(client.main_window())



def test_a_call_closed_to_the_tray_keeps_carrying_audio(launch, standin, watcher, x11):
    """Closed to the tray, the page is hidden (no frames, throttled timers)
    and yet the call's audio keeps coming in: the stand-in's loopback WebRTC
    call, its received bytes read by the page every second."""
    standin.configure(autojoin=1, rtc=1, stats_every=1000)
    client = launch(env=inspectable())
    watcher.item()
    window = client.main_window()
    standin.wait_for_event(lambda e: e["type"] == "rtc" and e.get("state") == "connected",
                           timeout=60)
    assert page_value(client, "document.visibilityState") == "visible"
    x11.request_close(window)
    wait_until(lambda: not x11.viewable(window), what="the window to go to the tray")
    # The engine is told, so the hidden page stops drawing; it stays active.
    assert page_value(client, "document.visibilityState + ' ' + document.wasDiscarded") \
        == "hidden false"
    hidden_at = max(e["id"] for e in standin.events())

    def received():
        return [(e["time"], int(e["bytes"])) for e in standin.events(hidden_at)
                if e["type"] == "rtc" and e.get("reason") == "timer"]
    # Ten seconds of the call out of view, the bytes growing all along.
    samples = wait_until(lambda: (lambda r: r if r and r[-1][0] - r[0][0] >= 10 else None)(
        received()), timeout=60, what="ten seconds of call statistics while hidden")
    middle = next(b for t, b in samples if t - samples[0][0] >= 5)
    assert samples[0][1] < middle < samples[-1][1]
    assert page_value(client, "window.standin.rtc.state + ' ' + window.standin.rtc.play") \
        == "connected playing"
    assert not x11.viewable(window)


def renderer_processes(pid):
    """The page (renderer) processes below the client `pid`."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            todo.append(child)
            try:
                with open("/proc/%d/cmdline" % child, "rb") as f:
                    if b"--type=renderer" in f.read():
                        found.append(child)
            except OSError:
                pass
    return found


def test_a_killed_page_process_brings_the_call_page_back(launch, standin, watcher, keyboard):
    # What the out-of-memory killer does to a page during a call.
    standin.configure(autojoin=1, muted=1)
    client = launch(["--minimized"], env=inspectable())
    item = watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон выключен" in t)
    renderers = wait_until(lambda: renderer_processes(client.pid), what="the page's process")
    mark = max(e["id"] for e in standin.events())
    # The page that comes back starts no call by itself, so that what the
    # window and the tray show before the user joins again stays to be seen.
    standin.configure(autojoin=0)
    for pid in renderers:
        os.kill(pid, signal.SIGKILL)

    # The meeting page loads again, and the call went with the old one:
    # nothing claims an open call or microphone any more.
    meeting_loaded(standin, since=mark)
    client.wait_title(lambda t: t == IDLE_TITLE)
    wait_until(lambda: item.tooltip_title() == IDLE_TITLE, what="the idle tooltip")
    assert item.label("mute") == MENU[POSITION["mute"]][2]
    # The new page has the bridge: the title protocol and the tray and
    # hotkey commands act on it.
    page_value(client, "document.getElementById('join-test').click(), true")
    client.wait_title(lambda t: "микрофон выключен" in t)
    keyboard.tap("ctrl+shift+m")
    wait_until(lambda: [e for e in standin.events() if e["type"] == "mute" and e["id"] > mark],
               what="the hotkey's mute click on the new page")
    client.wait_title(lambda t: "микрофон включён" in t)
    item.click("mute")
    client.wait_title(lambda t: "микрофон выключен" in t)
    assert client.proc.poll() is None
    assert "the page's process ended; loading the start page again" in client.log()


@pytest.mark.parametrize("lock, mask", [("Caps_Lock", X.LockMask), ("Num_Lock", X.Mod2Mask)],
                         ids=["caps-lock", "num-lock"])
def test_hotkeys_work_with_a_lock_key_on(launch, standin, keyboard, lock, mask):
    standin.configure(autojoin=1)
    launch()
    meeting_loaded(standin)
    keyboard.switch_on(lock, mask)
    keyboard.tap("ctrl+shift+m")
    wait_mutes(standin, 1)
    keyboard.tap("ctrl+shift+space")  # muted now: on, then off again
    assert sorted(wait_mutes(standin, 3)[1:]) == ["false", "true"]


@pytest.mark.parametrize("taken", ["m", "space"])
def test_hotkey_held_by_another_program(launch, standin, watcher, keyboard, grab, taken):
    assert grab(taken).taken
    standin.configure(autojoin=1)
    client = launch()
    item = watcher.item()
    meeting_loaded(standin)
    lines = [l for l in client.log().splitlines() if l.startswith(HOTKEYS_UNAVAILABLE)]
    assert len(lines) == 1 and len(lines[0]) > len(HOTKEYS_UNAVAILABLE), client.log()
    # The menu names no keys that do nothing.
    assert item.label("ptt") == "Говорить, пока зажато"

    if taken == "m":
        # A failed toggle stops the registration before push-to-talk.
        assert not held_by_client("space", grab)
        assert "  (" not in item.label("mute")
        item.click("mute")
        unmute = "Включить микрофон"
    else:
        assert held_by_client("m", grab)
        assert item.label("mute").endswith("  (Ctrl+Shift+M)")
        keyboard.tap("ctrl+shift+m")
        unmute = MIC_UNMUTE
    assert wait_mutes(standin, 1) == ["true"]
    wait_until(lambda: item.label("mute") == unmute, what="the entry to follow")


def write_settings(dirs, text):
    folder = os.path.join(dirs.env["XDG_CONFIG_HOME"], dirs.identifier)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


CUSTOM = '{"toggle_mute": "Ctrl+Alt+K", "push_to_talk": "Ctrl+Alt+J"}'


@pytest.mark.parametrize("text, taken, line, toggle, talk", [
    (None, None, None, "ctrl+shift+m", "ctrl+shift+space"),
    ("", None, None, "ctrl+shift+m", "ctrl+shift+space"),
    ("{not json", None, "not valid JSON (at byte 3); the built-in hotkeys stay",
     "ctrl+shift+m", "ctrl+shift+space"),
    ('{"toggle": "Ctrl+Alt+K"}', None, 'unknown key "toggle" ignored',
     "ctrl+shift+m", "ctrl+shift+space"),
    ('{"push_to_talk": "Ctrl+Alt+Spcae"}', None,
     '"push_to_talk": invalid shortcut "Ctrl+Alt+Spcae": unknown key "Spcae"; '
     'Ctrl+Shift+Space stays', "ctrl+shift+m", "ctrl+shift+space"),
    (CUSTOM, "k", '"toggle_mute" Ctrl+Alt+K from {file}: ', "ctrl+shift+m", "ctrl+alt+j"),
    (CUSTOM, None, None, "ctrl+alt+k", "ctrl+alt+j"),
], ids=["missing", "empty", "invalid-json", "unknown-key", "invalid-accelerator",
        "taken", "custom"])
def test_hotkeys_from_the_settings_file(launch, dirs, standin, watcher, keyboard, grab,
                                        text, taken, line, toggle, talk):
    path = write_settings(dirs, text) if text is not None else None
    if taken:
        assert grab(taken, X.ControlMask | X.Mod1Mask).taken
    standin.configure(autojoin=1, muted=1)
    client = launch()
    item = watcher.item()
    meeting_loaded(standin)
    client.wait_title(lambda t: "микрофон выключен" in t)

    # The menu names the keys in force, as the menu's text shows them.
    shown = {"ctrl+shift+m": "Ctrl+Shift+M", "ctrl+alt+k": "Ctrl+Alt+K",
             "ctrl+shift+space": "Ctrl+Shift+Space", "ctrl+alt+j": "Ctrl+Alt+J"}
    wait_until(lambda: item.label("mute") == "Включить микрофон  (%s)" % shown[toggle],
               what="the toggle's keys in the menu")
    assert item.label("ptt") == "Говорить, пока зажато: " + shown[talk]

    # Real key presses of the keys in force reach the page.
    keyboard.tap(toggle)
    assert wait_mutes(standin, 1) == ["false"]
    keyboard.tap(toggle)
    assert wait_mutes(standin, 2) == ["false", "true"]
    keyboard.down(talk)
    assert wait_mutes(standin, 3)[2:] == ["false"]
    keyboard.up(*reversed(talk.split("+")))
    assert wait_mutes(standin, 4)[3:] == ["true"]

    lines = [l for l in client.log().splitlines() if "settings.json" in l]
    if line is None:
        assert lines == [], client.log()
    else:
        assert len(lines) == 1 and line.format(file=path) in lines[0], client.log()
        assert path in lines[0]


# --- without a tray ------------------------------------------------------------------------


def test_a_tray_that_comes_after_the_client_shows_its_icon(launch, standin, x11):
    """A start at login, hidden, with the panel a few seconds later."""
    client = launch(["--minimized"])
    meeting_loaded(standin)
    time.sleep(3)
    late = Watcher()
    try:
        item = late.item()
        assert item.tooltip_title() == IDLE_TITLE
        item.call("Activate")
        wait_until(lambda: x11.viewable(client.main_window()), what="the window from the icon")
    finally:
        late.close()
    assert "no system tray" not in client.log()


@NEEDS_SNI_PANEL
def test_a_real_sni_only_panel_that_comes_late_shows_the_icon(launch, standin, x11):
    """A real StatusNotifierWatcher and host that speaks SNI only, started
    after the client as a late panel is."""
    client = launch(["--minimized"])
    meeting_loaded(standin)
    time.sleep(3)
    panel = SniPanel()
    try:
        items = wait_until(panel.items, timeout=30, what="the client's item with the panel")
        service, _, path = items[0].partition("/")
        item = dbus.SessionBus().get_object(service, "/" + path if path else "/StatusNotifierItem",
                                            introspect=False)
        item.Activate(10, 20, dbus_interface=ITEM_IFACE)
        wait_until(lambda: x11.viewable(client.main_window()), what="the window from the icon")
    finally:
        panel.close()
    assert "no system tray" not in client.log()


def test_with_no_tray_at_all_a_hidden_start_comes_to_the_task_bar(launch, standin, x11):
    client = launch(["--minimized"])
    meeting_loaded(standin)
    window = client.main_window()
    assert state_of(x11, window) in (0, None)
    # Iconic (3): in the task bar, where the user can reach it.
    wait_until(lambda: state_of(x11, window) == 3, timeout=30,
               what="the window in the task bar")
    assert client.log().count("no system tray on this desktop") == 1



class Trayer(TrayProcess):
    """trayer, a real XEmbed tray (Debian package trayer): it owns the
    _NET_SYSTEM_TRAY_S0 selection and docks the icons' windows."""

    def __init__(self, x11):
        self.x11 = x11
        self.proc = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
             "200", "--height", "32", "--SetDockType", "false", "--transparent", "false"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.owns_selection, what="trayer to take the tray selection")

    def owns_selection(self):
        owner = self.x11.d.get_selection_owner(self.x11.atom("_NET_SYSTEM_TRAY_S0"))
        return getattr(owner, "id", owner) not in (0, X.NONE)

    def docks(self, pid):
        """Whether a window of process `pid` is embedded in the tray."""
        pid_atom = self.x11.atom("_NET_WM_PID")

        def holds(window):
            for child in window.query_tree().children:
                prop = child.get_full_property(pid_atom, Xatom.CARDINAL)
                if (prop is not None and prop.value[0] == pid) or holds(child):
                    return True
            return False
        try:
            return any(holds(w) for w in self.x11.windows_of(self.proc.pid))
        except xerror.XError:
            return False  # a window went while it was looked at



class SniPanel(TrayProcess):
    """A real StatusNotifierWatcher (status-notifier-watcher, Debian package
    haskell-status-notifier-item-utils) and a real SNI-only host on it
    (gtk-sni-tray-standalone, haskell-gtk-sni-tray-utils): the panel of a
    session, its watcher and its tray, gone and back together."""

    WATCHER = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.log = tempfile.TemporaryFile()
        # Not the panel's own -w: it starts its watcher on a thread of its
        # own and asks that watcher for its items at once, and a question
        # that comes before the watcher has exported its object ends the
        # panel (UnknownObject, then "Pattern match failure"), a few starts
        # in a hundred. The watcher is asked first, so the panel finds one
        # that answers.
        self.watcher = subprocess.Popen(["status-notifier-watcher"],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.proc = None
        try:
            self._wait_for("the watcher", lambda: self._watcher_property(
                "IsStatusNotifierHostRegistered") is not None, self.watcher)
            self.proc = subprocess.Popen(["gtk-sni-tray-standalone"],
                                         stdout=self.log, stderr=subprocess.STDOUT)
            # A GTK program in Haskell's runtime starts slowly on a busy
            # machine; the limit only ends a wait for a panel that died or hangs.
            self._wait_for("the panel's host", lambda: self._watcher_property(
                "IsStatusNotifierHostRegistered"), self.proc)
        except BaseException:
            self._end(lambda p: p.kill())
            raise

    def _wait_for(self, what, ready, proc):
        wait_until(lambda: proc.poll() is not None or ready(), timeout=90, what=what)
        assert proc.poll() is None, "%s exited with %s: %s" % (
            what, proc.returncode, self._output())

    def _output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def _end(self, how):
        for proc in (self.proc, self.watcher):
            if proc is not None:
                if proc.poll() is None:
                    how(proc)
                proc.wait(timeout=10)
        # A session starts its panel again once the old one is gone, and the
        # bus has let go of its names by then: the next watcher starts on a
        # bus that has seen the old one go, not in a race with its
        # disconnection.
        bus = dbus.SessionBus()
        wait_until(lambda: not bus.name_has_owner(self.WATCHER),
                   what="the bus to release the panel's watcher name")

    def crash(self):
        self._end(lambda p: p.kill())

    def close(self):
        self._end(lambda p: p.terminate())

    @staticmethod
    def _watcher_property(name):
        try:
            watcher = dbus.SessionBus().get_object(
                SniPanel.WATCHER, "/StatusNotifierWatcher", introspect=False)
            return watcher.Get(SniPanel.WATCHER, name, dbus_interface=PROPS_IFACE)
        except dbus.DBusException:
            return None

    def items(self):
        return [str(i) for i in self._watcher_property("RegisteredStatusNotifierItems") or []]



TRAY_KINDS = [
    "sni",
    pytest.param("xembed", marks=pytest.mark.skipif(
        not shutil.which("trayer"), reason="needs trayer")),
    pytest.param("sni-panel", marks=NEEDS_SNI_PANEL),
]


def start_tray(kind, x11):
    return {"sni": Watcher, "xembed": lambda: Trayer(x11), "sni-panel": SniPanel}[kind]()


def wait_icon(kind, tray, client):
    """The client's icon is in this tray (a new one after a restart)."""
    if kind == "sni":
        tray.item()
    elif kind == "sni-panel":
        wait_until(tray.items, what="the client's item with the panel")
    else:
        wait_until(lambda: tray.docks(client.pid), what="the icon docked in trayer")


WITHDRAWN = (0, None)
ICONIC = 3


# A panel that crashes while the client runs (seen with trayer, xfce4-panel,
# lxqt-panel): the window is never withdrawn with no icon to bring it back,
# and the panel that comes back gets the icon and the window again.
@pytest.mark.parametrize("kind", TRAY_KINDS)
@pytest.mark.parametrize("where", ["shown", "in-the-tray"])
def test_a_tray_that_crashes_and_comes_back(launch, standin, x11, kind, where):
    tray = start_tray(kind, x11)
    try:
        client = launch()
        meeting_loaded(standin)
        wait_icon(kind, tray, client)
        window = client.main_window()
        wait_until(lambda: state_of(x11, window) == 1, what="the window to be shown")
        work = None
        if where == "in-the-tray":
            x11.request_close(window)
            wait_until(lambda: state_of(x11, window) in WITHDRAWN, what="the window in the tray")
            # The user works in another program meanwhile.
            work = x11.root.create_window(0, 0, 300, 200, 0, x11.d.screen().root_depth)
            work.set_wm_name("other work")
            work.map()
            x11.d.sync()
            subprocess.run(["xdotool", "windowactivate", "--sync", str(work.id)], check=True)
            wait_until(lambda: x11.active_window() == work.id, what="the other program in front")
        tray.crash()
        if where == "shown":
            x11.request_close(window)
        wait_until(lambda: state_of(x11, window) == ICONIC, what="the window in the task bar")
        if work is not None:
            # Out of the tray without taking the focus from the user's work.
            assert x11.active_window() == work.id
            work.destroy()
            x11.d.sync()
        tray = start_tray(kind, x11)
        wait_icon(kind, tray, client)
        wait_until(lambda: state_of(x11, window) in WITHDRAWN, what="the window back in the tray")
    finally:
        tray.close()
    assert client.proc.poll() is None


# A start at login whose panel comes only after the grace: the window waits
# in the task bar meanwhile, then goes into the tray and out of the task bar.
@pytest.mark.parametrize("kind", TRAY_KINDS)
def test_a_tray_that_comes_after_the_grace_takes_the_window_back(launch, standin, x11, kind):
    client = launch(["--minimized"])
    meeting_loaded(standin)
    window = client.main_window()
    wait_until(lambda: state_of(x11, window) == ICONIC, timeout=30,
               what="the window in the task bar")
    tray = start_tray(kind, x11)
    try:
        wait_icon(kind, tray, client)
        wait_until(lambda: state_of(x11, window) in WITHDRAWN, what="the window in the tray")
        assert not x11.viewable(window)
        # The icon brings it back as ever.
        if kind == "sni":
            tray.item().call("Activate")
            wait_until(lambda: state_of(x11, window) == 1, what="the window from the icon")
    finally:
        tray.close()


# A watcher that hangs, or that keeps dropping and taking its name, is only
# ever asked without waiting: a hotkey reaches the page while the client
# has asked it once for each owner of the name, and before the name changes
# hands again.
@pytest.mark.parametrize("options, xembed", [
    (["--silent"], False),
    (["--silent", "--retake", "4"], False),
    # Qt's first icon asks the watcher itself and waits: the XEmbed tray gets
    # the icon once the watcher has left.
    pytest.param(["--silent"], True, marks=pytest.mark.skipif(
        not shutil.which("trayer"), reason="needs trayer")),
], ids=["never-answers", "retakes-its-name", "never-answers-beside-xembed"])
def test_a_watcher_that_never_answers_holds_up_no_hotkey(launch, standin, keyboard, x11,
                                                         options, xembed):
    standin.configure(autojoin=1)
    watcher = Watcher(*options)
    tray = Trayer(x11) if xembed else None
    try:
        client = launch()
        meeting_loaded(standin)
        watcher.next_report(lambda r: r["event"] == "asked")
        for presses in (1, 2, 3):
            if "--retake" in options:
                # Right after the name came back, when the client asks again.
                taken = watcher.count("retaken")
                watcher.next_report(lambda r: r["event"] == "retaken" and r["count"] > taken)
            retaken = watcher.count("retaken")
            keyboard.tap("ctrl+shift+m")
            wait_mutes(standin, presses)
            assert watcher.count("retaken") == retaken
            assert watcher.count("asked") <= retaken + 1
        assert mute_events(standin) == ["true", "false", "true"]
        assert client.proc.poll() is None
        if tray:
            watcher.crash()
            wait_icon("xembed", tray, client)
    finally:
        watcher.close()
        if tray:
            tray.close()


@pytest.mark.parametrize("with_tray", [True, False], ids=["tray", "no-tray"])
def test_close_request_never_strands_the_window(request, launch, standin, x11, with_tray):
    tray = request.getfixturevalue("watcher") if with_tray else None
    client = launch()
    if tray:
        tray.item()
    meeting_loaded(standin)
    window = client.main_window()
    wait_until(lambda: state_of(x11, window) == 1, what="the window to be shown")
    x11.request_close(window)
    # Hidden into the tray when there is one (withdrawn); minimised to the
    # task bar when there is none (iconic), so it can still be brought back.
    expected = (0, None) if with_tray else (3,)
    wait_until(lambda: state_of(x11, window) in expected, what="WM_STATE %s" % (expected,))
    # It stays so once the window manager has handled whatever came after.
    x11.window_manager_caught_up()
    assert state_of(x11, window) in expected
    assert client.proc.poll() is None
