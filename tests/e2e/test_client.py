"""The client end to end: the start-minimized flag, the window's size and
place, one running copy, close to tray, quit and restart, navigation,
permissions and the offline page."""

import base64
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import time
import threading

import pytest
from Xlib import X, Xatom, display as xdisplay, error as xerror

import desktop_session
from conftest import CLIENT, wait_until
from test_permissions import answer_prompts

HERE = os.path.dirname(os.path.abspath(__file__))

IDLE_TITLE = "K7M Голос"
CALL_TITLE = "K7M Голос · микрофон включён · 1"
MUTED_CALL_TITLE = "K7M Голос · микрофон выключен · 1"
ROOM = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9"

OFFLINE_BACKGROUND = (0x11, 0x0F, 0x19)
OFFLINE_BUTTON = (0xEC, 0x4F, 0x8B)

# The stand-in's /links/ page: one link per 40-pixel row.
LINK_ROWS = {name: row for row, name in enumerate([
    "to-voice", "to-other", "to-www", "to-app", "to-lookalike", "to-foreign", "to-http",
    "to-caps", "to-port", "to-redirect-foreign", "to-redirect-service", "to-blank",
    "to-blank-foreign", "to-mailto", "to-about", "to-data", "to-file", "to-form"])}

STATE_MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y",
                 "maximized", "visible", "decorated", "fullscreen"]


# --- looking at the desktop ---------------------------------------------------------


def shown(client):
    """The meeting window once it is mapped. Looked up afresh: Qt may replace
    the native window while the web view sets up its surface."""
    def find():
        for window in client.x.windows_of(client.pid):
            try:
                if client.x.viewable(window) and window.get_geometry().width >= 100:
                    return window
            except (xerror.BadWindow, xerror.BadDrawable):
                pass
        return None
    return wait_until(find, what="the meeting window to be shown")


def any_window_shown(x11, client):
    for window in x11.windows_of(client.pid):
        try:
            if x11.viewable(window):
                return True
        except (xerror.BadWindow, xerror.BadDrawable):
            pass
    return False


def wm_state(x11, window):
    """ICCCM WM_STATE: 1 normal, 3 iconic, None withdrawn."""
    prop = window.get_full_property(x11.atom("WM_STATE"), x11.atom("WM_STATE"))
    return prop.value[0] if prop is not None else None


def work_area(x11):
    return tuple(x11.root.get_full_property(x11.atom("_NET_WORKAREA"), Xatom.CARDINAL).value[:4])


def frame_extents(x11, window):
    """(left, right, top, bottom) of the window manager's frame."""
    prop = window.get_full_property(x11.atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL)
    return tuple(prop.value) if prop is not None else (0, 0, 0, 0)


def assert_centred(x11, window, width=460, height=780):
    """Placed so that a window of the initial inner size stands in the middle
    of the work area; the frame may shift the inner area by its own size."""
    x, y, _, _ = x11.inner_geometry(window)
    ax, ay, aw, ah = work_area(x11)
    left, right, top, bottom = frame_extents(x11, window)
    assert abs(x + width / 2 - (ax + aw / 2)) <= max(left, right), (x, y)
    assert abs(y + height / 2 - (ay + ah / 2)) <= max(top, bottom), (x, y)


def settles(read, expected, what):
    """Waits a little for a window manager's asynchronous answer, then
    asserts with the value it settled at."""
    try:
        wait_until(lambda: read() == expected, 5.0, what)
    except AssertionError:
        pass
    assert read() == expected, what


def page_pixel(x11, window, x, y):
    left, top, _, _ = x11.inner_geometry(window)
    return x11.pixel(left + x, top + y)


def page_column(x11, window, x):
    """The colours of one column of the page, top to bottom."""
    left, top, _, height = x11.inner_geometry(window)
    data = x11.root.get_image(left + x, top, 1, height, X.ZPixmap, 0xFFFFFFFF).data
    return [(data[i * 4 + 2], data[i * 4 + 1], data[i * 4]) for i in range(height)]


def click(window, x, y):
    """A user's left click (XTest) at (x, y) of the page."""
    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y),
                    "click", "1"], check=True)


def click_link(window, name):
    click(window, 100, 20 + 40 * LINK_ROWS[name])


class NewTopLevels:
    """Top-level windows created on the display while the block runs."""

    def __enter__(self):
        self.d = xdisplay.Display()
        self.d.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.d.sync()
        return self

    def __exit__(self, *exc):
        self.d.close()
        return False

    def gone_from_other_clients(self, known):
        """Those created since the start that no longer exist, leaving out the
        X client that owns the window `known`: what a client that has ended
        had made. Resource ids carry their client's id base."""
        mask = self.d.display.info.resource_id_mask
        self.d.sync()
        created = []
        while self.d.pending_events():
            event = self.d.next_event()
            if event.type == X.CreateNotify and event.window.id & ~mask != known.id & ~mask:
                created.append(event.window)
        gone = []
        for window in created:
            try:
                window.get_geometry()
            except (xerror.BadWindow, xerror.BadDrawable):
                gone.append(window.id)
        return gone


# --- the stand-in's logs ----------------------------------------------------------


def last_event_id(standin):
    return max((e["id"] for e in standin.events()), default=0)


def loaded(standin, path, host=None, since=0):
    return standin.wait_for_event(
        lambda e: e["type"] == "load" and e["path"] == path and (host is None or e["host"] == host),
        since=since)


def page_events(standin, since, types=("load", "join", "leave", "hashchange")):
    return [e for e in standin.events(since) if e["type"] in types]


def requests():
    """The stand-in's request log: (host without port, method, path)."""
    with open(os.environ[desktop_session.ENV_LOG], encoding="utf-8") as f:
        return [tuple(line.split()[:3]) for line in f if line.strip()]


# --- helpers the tests start ----------------------------------------------------------


@pytest.fixture
def tray_host():
    """The tray of a desktop (tests/e2e/sni_watcher.py on the test's bus);
    it must run before the client creates its tray icon."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(proc.stdout.readline() or "{}").get("event") == "ready"
        # Its later reports are not needed here; reading them keeps the pipe
        # from filling up and blocking the tray.
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        yield proc
    finally:
        proc.terminate()
        proc.wait(timeout=10)


class Browser:
    """A default browser that only records the URLs it gets, installed the
    freedesktop way in the test's own XDG directories (which the client
    inherits): a desktop entry plus xdg-mime's default for http and https."""

    def __init__(self, dirs, exit_status=0):
        self.record = os.path.join(dirs.root, "browser.txt")
        script = os.path.join(dirs.root, "browser.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n"
                    "printf '%%s\\n' \"${XDG_ACTIVATION_TOKEN-(none)}\" >> '%s.token'\n"
                    "exit %d\n" % (self.record, self.record, exit_status))
        os.chmod(script, 0o755)
        applications = os.path.join(dirs.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
        env = dict(os.environ)
        env.update(dirs.env)
        env.pop("BROWSER", None)
        for scheme in ("http", "https"):
            subprocess.run(["xdg-mime", "default", "recorder.desktop",
                            "x-scheme-handler/" + scheme], env=env, check=True)

    def urls(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def activation_tokens(self):
        """What each start of the browser found in XDG_ACTIVATION_TOKEN."""
        with open(self.record + ".token", encoding="utf-8") as f:
            return f.read().splitlines()

    def wait_for(self, count):
        return wait_until(lambda: (lambda u: u if len(u) >= count else None)(self.urls()),
                          what="%d URLs in the default browser" % count)


@pytest.fixture
def browser(dirs):
    return Browser(dirs)


class Gate:
    """A TCP port in front of the stand-in that resets every connection
    until it is opened, then forwards them: the service out of reach, then
    back."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.forwarding = False
        self.refused = 0
        # Until opened, something else may answer in the service's place:
        # answer(connection) then serves each connection.
        self.answer = None
        self.sockets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def open(self):
        self.forwarding = True

    def shut(self):
        """The service goes away under open connections: they are reset,
        and new ones refused until open() again."""
        self.forwarding = False
        for s in self.sockets:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass
        self.sockets = []

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if not self.forwarding and self.answer is not None:
                threading.Thread(target=self.answer, args=(conn,), daemon=True).start()
                continue
            if not self.forwarding:
                self.refused += 1
                # Linger 0: the peer sees a reset, as from a closed port.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            self.sockets += [conn, upstream]
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.sockets:
            s.close()


@pytest.fixture
def gate(standin):
    g = Gate(standin.port)
    yield g
    g.close()


def engine_flags_through(port, service_host):
    """The session's engine flags with the service host sent to `port`; the
    first matching resolver rule wins."""
    flags = os.environ["QTWEBENGINE_CHROMIUM_FLAGS"]
    marker = '--host-resolver-rules="'
    assert marker in flags
    return flags.replace(marker, marker + "MAP %s 127.0.0.1:%d, " % (service_host, port))


def open_links_page(launch, standin):
    standin.configure(next="https://%s/links/" % standin.service_host)
    client = launch()
    loaded(standin, "/links/")
    return shown(client)


# --- start-up ----------------------------------------------------------------------


@pytest.mark.parametrize("args, hidden", [
    (["--minimized"], True),
    (["--other", "https://example.org/", "--minimized"], True),
    (["--minimized", "x", "--minimized"], True),
    (["--Minimized"], False),
    (["-minimized"], False),
    (["--minimized=1"], False),
    (["--minimized "], False),
    ([" --minimized"], False),
])
def test_start_flag_decides_whether_the_window_shows(launch, standin, x11, args, hidden):
    standin.configure(autojoin=1)
    client = launch(args)
    # Shown or not, the meeting page loads, gets the microphone without a
    # prompt and reports its call through the title.
    loaded(standin, "/voice/")
    mic = standin.wait_for_event(lambda e: e["type"] == "mic")
    assert mic["result"] == "granted:1"
    client.wait_title(lambda t: t == CALL_TITLE)
    if hidden:
        assert not any_window_shown(x11, client)
    else:
        shown(client)


def test_first_start_centres_the_default_size_and_keeps_the_minimum(launch, standin, x11):
    client = launch()
    window = shown(client)
    settles(lambda: x11.inner_geometry(window)[2:], (460, 780), "the initial inner size")
    assert_centred(x11, window)
    subprocess.run(["xdotool", "windowsize", str(window.id), "200", "200"], check=True)
    settles(lambda: x11.inner_geometry(window)[2:], (360, 560), "the minimum inner size")


@pytest.fixture
def tall_panel(x11):
    """A dock along the top that reserves 400 px (as a panel sets its strut),
    so that the work area is shorter than the window's default height, as
    on a 1366x768 laptop with a panel."""
    from Xlib import display as xdisplay
    d = xdisplay.Display()
    screen = d.screen()
    width = screen.width_in_pixels
    panel = screen.root.create_window(0, 0, width, 400, 0, screen.root_depth)
    cardinal = d.intern_atom("CARDINAL")
    panel.change_property(d.intern_atom("_NET_WM_WINDOW_TYPE"), d.intern_atom("ATOM"), 32,
                          [d.intern_atom("_NET_WM_WINDOW_TYPE_DOCK")])
    panel.change_property(d.intern_atom("_NET_WM_STRUT"), cardinal, 32, [0, 0, 400, 0])
    panel.change_property(d.intern_atom("_NET_WM_STRUT_PARTIAL"), cardinal, 32,
                          [0, 0, 400, 0, 0, 0, 0, 0, 0, width - 1, 0, 0])
    panel.map()
    d.sync()
    wait_until(lambda: work_area(x11)[1] == 400, what="the work area below the panel")
    yield
    panel.destroy()
    d.close()
    wait_until(lambda: work_area(x11)[1] == 0, what="the work area back")


def test_first_window_fits_a_work_area_shorter_than_it(launch, standin, x11, tall_panel):
    client = launch()
    window = shown(client)
    ax, ay, aw, ah = work_area(x11)

    def frame():
        x, y, w, h = x11.inner_geometry(window)
        left, right, top, bottom = frame_extents(x11, window)
        return (x - left, y - top, w + left + right, h + top + bottom)
    # The title bar below the panel and the bottom edge on the screen.
    wait_until(lambda: frame()[1] >= ay and frame()[1] + frame()[3] <= ay + ah,
               what="the window inside the work area %r, now %r" % ((ax, ay, aw, ah), frame()))
    assert x11.inner_geometry(window)[2] == 460
    assert x11.inner_geometry(window)[3] >= 560
    # The window manager was asked for its frame before the window mapped:
    # the whole frame fills the work area's height, its bottom edge neither
    # under the screen's edge nor short of it by a guess's error.
    settles(lambda: (frame()[1], frame()[1] + frame()[3]), (ay, ay + ah),
            "the frame's top and bottom on the work area's")


# --- one running copy -------------------------------------------------------------------


@pytest.mark.parametrize("args", [[], ["--minimized"], ["https://{host}/voice/#" + ROOM]])
def test_second_launch_shows_the_hidden_window_of_the_first(launch, standin, x11, args):
    first = launch(["--minimized"])
    loaded(standin, "/voice/")
    mark = last_event_id(standin)
    with NewTopLevels() as top_levels:
        second = launch([a.format(host=standin.service_host) for a in args], log_name="second")
        # The guard only bounds a hang; the hand-over itself waits at most 10 s.
        assert second.wait(timeout=15) == 0
        window = shown(first)
        wait_until(lambda: x11.active_window() == window.id, what="the window to be focused")
        assert top_levels.gone_from_other_clients(window) == [], "the second copy made windows"
    # The page was loaded while hidden and is shown as it is; the arguments
    # (an invite link among them) change nothing in it.
    assert page_events(standin, mark) == []
    assert first.proc.poll() is None


# --- close to tray ------------------------------------------------------------------------


@pytest.mark.parametrize("tray, closed_state", [(True, None), (False, 3)],
                         ids=["tray-hides", "no-tray-minimises"])
def test_close_keeps_the_call_and_a_second_launch_brings_it_back(
        request, launch, standin, x11, tray, closed_state):
    if tray:
        request.getfixturevalue("tray_host")
    standin.configure(autojoin=1)
    client = launch()
    window = shown(client)
    client.wait_title(lambda t: t == CALL_TITLE)
    # The page reports its load and its join with requests of their own,
    # which may reach the stand-in after the title changed: the mark comes
    # after both.
    loaded(standin, "/voice/")
    standin.wait_for_event(lambda e: e["type"] == "join")
    mark = last_event_id(standin)

    x11.request_close(window)
    wait_until(lambda: not x11.viewable(window) and wm_state(x11, window) == closed_state,
               what="the window to leave the screen")
    assert client.proc.poll() is None
    # The page goes on in the background: the toggle hotkey still reaches it.
    subprocess.run(["xdotool", "key", "ctrl+shift+m"], check=True)
    wait_until(lambda: x11.title(window) == MUTED_CALL_TITLE, what="the muted call title")

    assert launch(log_name="second").wait(timeout=15) == 0
    assert shown(client).id == window.id
    assert x11.title(window) == MUTED_CALL_TITLE
    # The same page, not a new one: a later command reaches it and finds the
    # call, and by then no load, join or leave has been reported since the
    # close.
    subprocess.run(["xdotool", "key", "ctrl+shift+m"], check=True)
    standin.wait_for_event(lambda e: e["type"] == "mute" and e["muted"] == "false", since=mark)
    wait_until(lambda: x11.title(window) == CALL_TITLE, what="the unmuted call title")
    assert page_events(standin, mark) == []


# --- quit and restart ---------------------------------------------------------------------


@pytest.mark.parametrize("restart_args", [[], ["--minimized"]], ids=["visible", "hidden"])
def test_quit_saves_the_placement_and_the_next_start_restores_it(
        launch, standin, x11, dirs, restart_args):
    client = launch()
    window = shown(client)
    left, top, (x0, y0), placed = move_and_resize(x11, window, (100, 200), (600, 700))
    # The client learns of the move from the window manager's notice on its
    # own connection, and the termination signal arrives on another
    # descriptor and could overtake it; the client writing the new place
    # once the window is still shows it has the notice.
    saved_place(dirs, placed, left, top)

    assert client.terminate() == 0
    with open(dirs.state_file, encoding="utf-8") as f:
        text = f.read()
    state = json.loads(text)
    assert list(state) == ["main"] and list(state["main"]) == STATE_MEMBERS
    assert state["main"] == {
        "width": 600, "height": 700,
        "x": placed[0] - left, "y": placed[1] - top,  # the outer frame's corner
        "prev_x": x0 - left, "prev_y": y0 - top,       # where it was before the move
        "maximized": False, "visible": True, "decorated": True, "fullscreen": False,
    }
    assert text.rstrip("\n") == json.dumps(state, indent=2, ensure_ascii=False)

    mark = last_event_id(standin)
    again = launch(restart_args)
    if restart_args:
        loaded(standin, "/voice/", since=mark)
        assert launch(log_name="show").wait(timeout=15) == 0
    window = shown(again)
    settles(lambda: x11.inner_geometry(window), placed, "the restored placement")


def move_and_resize(x11, window, at, size):
    """Moves and resizes the window as the user would, through the window
    manager; returns the frame's left and top, the client area's corner
    before, and its geometry after."""
    left, _, top, _ = frame_extents(x11, window)
    x0, y0, _, _ = x11.inner_geometry(window)
    subprocess.run(["xdotool", "windowsize", str(window.id), str(size[0]), str(size[1])],
                   check=True)
    subprocess.run(["xdotool", "windowmove", str(window.id), str(at[0]), str(at[1])], check=True)
    wait_until(lambda: x11.inner_geometry(window)[2:] == tuple(size)
               and x11.inner_geometry(window)[:2] != (x0, y0), what="the move and resize")
    return left, top, (x0, y0), x11.inner_geometry(window)


def saved_place(dirs, inner, left, top):
    """Waits for the state file to hold the window at `inner` (its client
    area), with the outer frame's corner `left`, `top` px up and left of it."""
    def holds():
        try:
            with open(dirs.state_file, encoding="utf-8") as f:
                record = json.load(f)["main"]
        except (OSError, ValueError, KeyError):
            return False
        return (record["x"], record["y"], record["width"], record["height"]) == (
            inner[0] - left, inner[1] - top, inner[2], inner[3])
    wait_until(holds, what="the state file to hold the place %r" % (inner,))


def test_the_place_outlives_a_killed_client(launch, standin, x11, dirs):
    client = launch()
    window = shown(client)
    left, top, _, placed = move_and_resize(x11, window, (333, 222), (620, 720))
    # Written once the window is still, long before any quit.
    saved_place(dirs, placed, left, top)

    # A crash, a power cut, a session that kills its programs: no quit runs.
    client.kill()
    assert client.proc.returncode == -9
    again = launch()
    window = shown(again)
    settles(lambda: x11.inner_geometry(window), placed, "the place from before the kill")


OFF_SCREEN = {"main": dict(zip(STATE_MEMBERS, [500, 800, 5000, 5000, 5000, 5000,
                                               False, True, True, False]))}


@pytest.mark.parametrize("content, size", [
    (json.dumps(OFF_SCREEN, indent=2), (500, 800)),
    ("", (460, 780)),
    (json.dumps(OFF_SCREEN, indent=2)[:40], (460, 780)),
    ("\x00\xff{]", (460, 780)),
], ids=["off-every-monitor", "empty", "cut-short", "garbage"])
def test_unusable_remembered_position_leaves_the_window_centred(
        launch, standin, x11, dirs, content, size):
    os.makedirs(os.path.dirname(dirs.state_file), exist_ok=True)
    with open(dirs.state_file, "w", encoding="utf-8") as f:
        f.write(content)
    client = launch()
    loaded(standin, "/voice/")
    window = shown(client)
    settles(lambda: x11.inner_geometry(window)[2:], size, "the inner size")
    assert_centred(x11, window)


# --- navigation ----------------------------------------------------------------------------


def test_links_off_the_service_go_to_the_default_browser_and_the_page_stays(
        launch, standin, x11, browser):
    window = open_links_page(launch, standin)
    mark = last_event_id(standin)
    before = len(requests())
    host = standin.service_host
    expected = [
        ("to-foreign", "https://foreign.test/"),
        ("to-http", "http://%s/voice/" % host),
        ("to-app", "https://app.%s/voice/" % host),
        ("to-lookalike", "https://evil%s/voice/" % host),
        ("to-redirect-foreign", "https://foreign.test/"),  # the redirect's target
        ("to-form", "https://foreign.test/?"),
        ("to-blank", "https://%s/other/" % host),           # new-window links
        ("to-blank-foreign", "https://foreign.test/"),
    ]
    for count, (name, _) in enumerate(expected, 1):
        click_link(window, name)
        browser.wait_for(count)
    assert browser.urls() == [url for _, url in expected]

    # No step of those reached another host, no offline page replaced the
    # page and nothing reloaded it: the next click still finds its link.
    made = [r for r in requests()[before:] if not r[2].startswith("/__standin/")]
    assert made == [(host, "GET", "/redirect?to=https%3A%2F%2Fforeign.test%2F")]
    assert page_pixel(x11, window, 300, 5) != OFFLINE_BACKGROUND
    assert page_events(standin, mark) == []
    click_link(window, "to-other")
    loaded(standin, "/other/", host=host, since=mark)
    assert len(browser.urls()) == len(expected)


def test_a_later_launchs_token_is_for_the_window_and_never_reaches_the_browser(
        launch, standin, x11, browser):
    window = open_links_page(launch, standin)
    second = launch([], env={"XDG_ACTIVATION_TOKEN": "token-of-the-second-launch"},
                    log_name="second")
    assert second.wait(timeout=15) == 0
    wait_until(lambda: x11.active_window() == window.id, what="the window to be focused")
    click_link(window, "to-foreign")
    browser.wait_for(1)
    assert browser.activation_tokens() == ["(none)"]


@pytest.mark.parametrize("link, host, path", [
    ("to-www", "www.{host}", "/other/"),
    ("to-caps", "www.{host}", "/other/"),
    ("to-port", "{host}", "/voice/"),
    ("to-redirect-service", "{host}", "/other/"),
])
def test_links_within_the_service_load_in_place(launch, standin, browser, link, host, path):
    window = open_links_page(launch, standin)
    mark = last_event_id(standin)
    click_link(window, link)
    loaded(standin, path, host=host.format(host=standin.service_host), since=mark)
    assert browser.urls() == []


@pytest.mark.parametrize("to", ["blob", "blob-link", "about", "app"])
def test_a_foreign_frame_cannot_replace_the_meeting_page(launch, standin, x11, browser, to):
    host = standin.service_host
    standin.configure(next="https://%s/iframe/escape/?to=%s" % (host, to), next_mode="assign")
    client = launch()
    loaded(standin, "/iframe/escape/", host=host)
    window = shown(client)
    # The bridge keeps its idle title on pages of the service.
    settles(lambda: x11.title(window), "K7M Голос", "the window title")
    _, _, width, height = x11.inner_geometry(window)

    # A real click gives the frame the user activation that lets a frame of
    # another site move the top window.
    def escaped():
        return [e for e in standin.events() if e["type"] == "escape"]
    wait_until(lambda: click(window, width // 2, height // 2) or escaped(),
               what="the frame to try", interval=0.5)
    # The frame's next click moves the top window to a fragment of the page
    # it sits in, the same way and after the attempt: that page reporting
    # the change shows it is still (or again) the one on screen.
    def moved_later():
        return [e for e in standin.events() if e["type"] == "hashchange"
                and e["path"] == "/iframe/escape/" and e["fragment"] == "#later"]
    wait_until(lambda: click(window, width // 2, height // 2) or moved_later(),
               what="the frame's later navigation", interval=0.5)
    events = standin.events()
    assert [e for e in events if e["type"] in ("pwned", "escape-error")] == []
    assert x11.title(window) == "K7M Голос"
    assert page_pixel(x11, window, 5, 5) != OFFLINE_BACKGROUND
    assert browser.urls() == []


# --- permissions ---------------------------------------------------------------------------


@pytest.mark.parametrize("page, expected, prompted", [
    # The devices go to the service's pages unasked; anything else is the
    # user's to answer in the window's prompt, here by closing it.
    ("https://{host}/mic/?camera=1&geo=1&notify=1",
     {("{host}", "microphone"): "granted", ("{host}", "camera"): "granted",
      ("{host}", "geolocation"): "error 1", ("{host}", "notifications"): "denied"},
     [("{host}", "geolocation", False), ("{host}", "notifications", False)]),
    ("https://www.{host}/mic/?camera=1",
     {("www.{host}", "microphone"): "granted", ("www.{host}", "camera"): "granted"}, []),
    # Both frames are delegated the devices; Qt 6.4 names the frame's own
    # origin as the asker, so only the service's frame gets them unasked.
    ("https://{host}/iframe/delegated/",
     {("www.{host}", "microphone"): "granted", ("www.{host}", "camera"): "granted",
      ("foreign.test", "microphone"): "NotAllowedError",
      ("foreign.test", "camera"): "NotAllowedError"},
     [("foreign.test", "microphone", True), ("foreign.test", "camera", True)]),
], ids=["service-page", "www-page", "delegated-frames"])
def test_devices_only_for_pages_of_the_service(launch, standin, page, expected, prompted):
    host = standin.service_host
    expected = {(h.format(host=host), kind): result for (h, kind), result in expected.items()}
    prompted = [(h.format(host=host), kind, embedded) for h, kind, embedded in prompted]
    standin.configure(next=page.format(host=host), next_mode="assign")
    client = launch()
    results, asked = answer_prompts(client, standin, len(expected), lambda prompt: "close")
    assert results == expected
    assert sorted(asked) == sorted(prompted)


# --- a proxy that asks for a login ----------------------------------------------------------


class LoginProxy:
    """A CONNECT proxy on 127.0.0.1 that answers 407 with a Basic challenge
    until a request carries the right Proxy-Authorization, then tunnels to
    the stand-in whatever host was asked for (the engine sends every https
    request through it)."""

    def __init__(self, target_port, user, password):
        self.target_port = target_port
        self.expected = "Basic " + base64.b64encode(
            ("%s:%s" % (user, password)).encode()).decode()
        self.refused = 0
        self.tunnels = 0
        self.sockets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buffered = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffered:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffered += data
                head, _, buffered = buffered.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                if not lines[0].startswith("CONNECT "):
                    conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                if headers.get("proxy-authorization") != self.expected:
                    self.refused += 1
                    # Kept open: the engine may answer on the same connection.
                    conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"k7m-test\"\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                    continue
                self.tunnels += 1
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
                self.sockets.append(upstream)
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if buffered:
                    upstream.sendall(buffered)
                threading.Thread(target=Gate._pipe, args=(upstream, conn), daemon=True).start()
                Gate._pipe(conn, upstream)
                return
        except OSError:
            return

    def close(self):
        self.listener.close()
        for s in self.sockets:
            s.close()


PROXY_USER = "anna"
PROXY_PASSWORD = "pr0xy-Secret-9731"
LOGIN_TITLE = "Вход на прокси-сервер"


@pytest.fixture
def login_proxy(standin):
    p = LoginProxy(standin.port, PROXY_USER, PROXY_PASSWORD)
    yield p
    p.close()


def login_prompt(client):
    """The client's proxy login dialog once it is on the screen."""
    def find():
        for window in client.x.windows_of(client.pid):
            try:
                if client.x.title(window) == LOGIN_TITLE and client.x.viewable(window):
                    return window
            except (xerror.BadWindow, xerror.BadDrawable):
                pass
        return None
    return wait_until(find, what="the proxy login prompt")


def type_login(window, user, password):
    """As a user would: the prompt focused, the name, Tab, the password, Enter."""
    w = str(window.id)
    subprocess.run(["xdotool", "windowactivate", "--sync", w], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", user], check=True)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", password], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)


def files_holding(root, secret):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


@pytest.mark.parametrize("args", [[], ["--minimized"]], ids=["shown", "started-in-the-tray"])
def test_a_proxy_that_asks_for_a_login_gets_the_users_and_never_sees_it_kept(
        launch, standin, x11, dirs, login_proxy, args):
    proxy = "http://127.0.0.1:%d" % login_proxy.port
    # The session's resolver rules send every other name nowhere, the
    # proxy's address among them.
    flags = os.environ["QTWEBENGINE_CHROMIUM_FLAGS"]
    marker = '--host-resolver-rules="'
    assert marker in flags
    flags = flags.replace(marker, marker + "EXCLUDE 127.0.0.1, ")
    client = launch(args, env={"https_proxy": proxy, "all_proxy": proxy, "no_proxy": "",
                               "QTWEBENGINE_CHROMIUM_FLAGS": flags})
    prompt = login_prompt(client)
    # A wrong password: the proxy refuses it, and the user is asked again
    # instead of the same login going out in a loop.
    type_login(prompt, PROXY_USER, "wrong-password")
    wait_until(lambda: login_proxy.refused >= 2, what="the proxy to refuse the wrong login")

    def first_gone():
        try:
            return not x11.viewable(prompt)
        except (xerror.BadWindow, xerror.BadDrawable):
            return True
    wait_until(first_gone, what="the first prompt to go")
    prompt = login_prompt(client)
    type_login(prompt, PROXY_USER, PROXY_PASSWORD)
    loaded(standin, "/voice/")
    assert login_proxy.tunnels >= 1
    refused = login_proxy.refused
    assert refused < 10, "the engine was sent the wrong login in a loop"
    assert client.terminate() == 0

    # Kept for the run only: in no file, and in no line the client wrote.
    assert PROXY_PASSWORD not in client.log()
    assert files_holding(dirs.root, PROXY_PASSWORD) == []
    assert files_holding(os.environ["HOME"], PROXY_PASSWORD) == []


# --- the offline page ----------------------------------------------------------------------


def test_offline_page_when_the_service_is_out_of_reach_and_its_retry(
        launch, standin, x11, gate):
    client = launch(env={"QTWEBENGINE_CHROMIUM_FLAGS":
                         engine_flags_through(gate.port, standin.service_host)})
    window = shown(client)
    wait_until(lambda: page_pixel(x11, window, 5, 5) == OFFLINE_BACKGROUND,
               what="the offline page")
    assert gate.refused > 0 and standin.events() == []
    _, _, width, _ = x11.inner_geometry(window)
    button = [y for y, colour in enumerate(page_column(x11, window, width // 2))
              if colour == OFFLINE_BUTTON]
    assert button, "no button on the offline page"

    gate.open()
    click(window, width // 2, (button[0] + button[-1]) // 2)
    loaded(standin, "/voice/", host=standin.service_host)
    wait_until(lambda: page_pixel(x11, window, 5, 5) != OFFLINE_BACKGROUND,
               what="the meeting page to replace the offline page")


OUT_OF_REACH = "meeting service out of reach: "
BACK = "meeting service reachable again"


def log_lines(client, start):
    return [line for line in client.log().splitlines() if line.startswith(start)]


def test_a_hidden_start_without_the_service_loads_the_meeting_page_once_it_is_back(
        launch, standin, x11, gate):
    """A start at login before the network is up: the offline page, then the
    meeting page by itself as soon as the service answers, with no click."""
    client = launch(["--minimized"], env={"QTWEBENGINE_CHROMIUM_FLAGS":
                                          engine_flags_through(gate.port, standin.service_host)})
    wait_until(lambda: log_lines(client, OUT_OF_REACH), 60.0, "the service to be out of reach")
    assert gate.refused > 0 and standin.events() == []
    assert launch(log_name="second").wait(timeout=15) == 0
    window = shown(client)
    wait_until(lambda: page_pixel(x11, window, 5, 5) == OFFLINE_BACKGROUND,
               what="the offline page")
    assert x11.title(window) == IDLE_TITLE

    gate.open()
    standin.wait_for_event(lambda e: e["type"] == "load" and e["path"] == "/voice/", timeout=90.0)
    wait_until(lambda: log_lines(client, BACK), what="the service to be back")
    wait_until(lambda: page_pixel(x11, window, 5, 5) != OFFLINE_BACKGROUND,
               what="the meeting page to replace the offline page")
    # Once each way, however many tries it took.
    assert len(log_lines(client, OUT_OF_REACH)) == 1, client.log()
    assert log_lines(client, OUT_OF_REACH)[0].endswith("; trying again by itself"), client.log()
    assert len(log_lines(client, BACK)) == 1, client.log()


def answering_over_tls(cert, key, status, body):
    """An HTTPS server's one answer to every request."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    head = ("HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (status, len(body))).encode()

    def serve(conn):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(65536)
                tls.sendall(head + body)
        except OSError:
            pass
    return serve


@pytest.mark.parametrize("stand_in_place, reason", [
    ("maintenance", "the service answered with an error (HTTP 503"),
    ("captive portal", "no trusted connection (net::ERR_CERT_AUTHORITY_INVALID)"),
])
def test_a_server_error_or_a_foreign_certificate_is_tried_again_and_never_shown(
        launch, standin, x11, gate, dirs, stand_in_place, reason):
    ca = os.environ[desktop_session.ENV_CA]
    body = b"<!doctype html><title>Stand-in portal</title><body style='background:#fff'>Login"
    if stand_in_place == "maintenance":
        # The service's own certificate, and a page of its own for the 503.
        folder = os.path.dirname(ca)
        cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
        gate.answer = answering_over_tls(cert, key, "503 Service Unavailable", body)
    else:
        # A certificate for the service's name from an authority nobody trusts.
        certs, _ = desktop_session._load_standin_modules(desktop_session.DEFAULT_STANDIN_DIR)
        made = certs.make_certificates(os.path.join(dirs.root, "portal"),
                                       [standin.service_host, "www." + standin.service_host])
        gate.answer = answering_over_tls(made["cert"], made["key"], "200 OK", body)
    client = launch(env={"QTWEBENGINE_CHROMIUM_FLAGS":
                         engine_flags_through(gate.port, standin.service_host)})
    window = shown(client)
    line = wait_until(lambda: log_lines(client, OUT_OF_REACH), 60.0, "the service to be away")
    assert reason in line[0], line
    wait_until(lambda: page_pixel(x11, window, 5, 5) == OFFLINE_BACKGROUND,
               what="the offline page")
    assert x11.title(window) == IDLE_TITLE

    gate.open()
    standin.wait_for_event(lambda e: e["type"] == "load" and e["path"] == "/voice/", timeout=90.0)
    wait_until(lambda: log_lines(client, BACK), what="the service to be back")


def test_a_loaded_page_stays_when_the_service_blinks_under_it(launch, standin, x11, gate):
    gate.open()
    standin.configure(autojoin=1)
    client = launch(env={"QTWEBENGINE_CHROMIUM_FLAGS":
                         engine_flags_through(gate.port, standin.service_host)})
    window = shown(client)
    client.wait_title(lambda t: t == CALL_TITLE)
    # The page's own reports of its load and join may arrive after the title
    # changed; the mark comes after both, so neither counts as a reload.
    loaded(standin, "/voice/")
    standin.wait_for_event(lambda e: e["type"] == "join")
    mark = last_event_id(standin)

    # The service goes: the page's own requests fail (its report of the
    # toggle), the page itself goes on.
    gate.shut()
    refused = gate.refused
    subprocess.run(["xdotool", "key", "ctrl+shift+m"], check=True)
    wait_until(lambda: x11.title(window) == MUTED_CALL_TITLE, what="the muted call title")
    wait_until(lambda: gate.refused > refused, what="the page's request to be refused")
    # A page loaded anew from here on would show this count.
    standin.configure(autojoin=1, count=7)
    gate.open()

    # The same document takes the next command: unmuted again, its count kept.
    subprocess.run(["xdotool", "key", "ctrl+shift+m"], check=True)
    standin.wait_for_event(lambda e: e["type"] == "mute", since=mark)
    assert [(e["type"], e.get("muted")) for e in page_events(
        standin, mark, types=("load", "join", "mute"))] == [("mute", "false")]
    assert x11.title(window) == CALL_TITLE
    assert log_lines(client, OUT_OF_REACH) == [], client.log()


def test_a_tls_handshake_that_never_ends_gives_the_offline_page_and_the_idle_title(
        launch, standin, x11):
    """A listener that takes the connection and never answers holds the TLS
    handshake until the engine gives up on it (about 30 s)."""
    silent = socket.create_server(("127.0.0.1", 0))
    held = []

    def hold():
        while True:
            try:
                held.append(silent.accept()[0])
            except OSError:
                return

    threading.Thread(target=hold, daemon=True).start()
    try:
        client = launch(env={"QTWEBENGINE_CHROMIUM_FLAGS": engine_flags_through(
            silent.getsockname()[1], standin.service_host)})
        window = shown(client)
        line = wait_until(lambda: log_lines(client, OUT_OF_REACH), 120.0,
                          "the engine to give up on the handshake")
        assert held, "the engine never connected"
        wait_until(lambda: page_pixel(x11, window, 5, 5) == OFFLINE_BACKGROUND,
                   what="the offline page")
        assert x11.title(window) == IDLE_TITLE, line
    finally:
        silent.close()
        for conn in held:
            conn.close()


# --- how the client draws ----------------------------------------------------------------


def opengl_driver_loaded(pid):
    """Whether the process has Mesa's OpenGL driver mapped: it loads only when
    something draws through OpenGL, never with software drawing."""
    with open("/proc/%d/maps" % pid) as f:
        return any(part in line for line in f
                   for part in ("_dri.so", "libGLX_mesa", "libEGL_mesa", "libgallium"))


def renderer_command_lines(pid):
    """The command lines of the engine's page renderers among the client's
    processes (its session: the client was started as a session leader)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getsid(int(entry)) != pid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().decode(errors="replace").replace("\0", " ").split()
        except OSError:
            continue
        if "--type=renderer" in args:
            out.append(args)
    return out


def gpu_compositing(pid):
    """Whether the engine composites the page on the GPU: without it the
    engine gives its renderers --disable-gpu-compositing."""
    renderers = wait_until(lambda: renderer_command_lines(pid), what="the page's renderer")
    return all("--disable-gpu-compositing" not in args for args in renderers)


def machine_has_render_node():
    return os.path.isdir("/dev/dri") and any(n.startswith("renderD") for n in os.listdir("/dev/dri"))


@pytest.mark.parametrize("value, line", [
    ("software", None),
    ("gpu", None),
    ("auto", None),
    ("fast", '"graphics": expected "auto", "software" or "gpu", found "fast"; "auto" is used'),
])
def test_the_graphics_setting_decides_how_the_client_draws(launch, dirs, standin, value, line):
    folder = os.path.join(dirs.env["XDG_CONFIG_HOME"], dirs.identifier)
    os.makedirs(folder)
    path = os.path.join(folder, "settings.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"graphics": value}, f)
    # The session's engine flags keep the engine off the GPU; without them the
    # engine takes whatever path the client chose.
    flags = os.environ["QTWEBENGINE_CHROMIUM_FLAGS"].replace("--disable-gpu", "")
    standin.configure(autojoin=1)
    client = launch(env={"QTWEBENGINE_CHROMIUM_FLAGS": flags})
    loaded(standin, "/voice/")
    client.wait_title(lambda t: t == CALL_TITLE)
    shown(client)

    # Software OpenGL (Mesa's llvmpipe) stands in for a GPU here: "gpu"
    # draws through it and the engine composites on it, "software" keeps
    # OpenGL out of the process, and "auto" (or a value that means nothing)
    # decides by the machine's render nodes.
    if value == "software" or (value != "gpu" and not machine_has_render_node()):
        assert not opengl_driver_loaded(client.pid)
        assert not gpu_compositing(client.pid)
    elif value == "gpu":
        assert opengl_driver_loaded(client.pid)
        assert gpu_compositing(client.pid)
    lines = [l for l in client.log().splitlines() if "settings.json" in l]
    if line is None:
        assert lines == [], client.log()
    else:
        assert len(lines) == 1 and lines[0] == path + ": " + line, client.log()


# --- the log file ----------------------------------------------------------------------

LOG_ENTRY = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$")


def log_entries(dirs):
    """The texts of the log's entries, each checked for its time stamp."""
    path = os.path.join(dirs.env["XDG_STATE_HOME"], dirs.identifier, "k7m-voice.log")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    entries = []
    for line in lines:
        match = LOG_ENTRY.match(line)
        assert match, "an entry without its time stamp: %r" % line
        entries.append(match.group(1))
    return entries


def test_a_run_writes_its_first_line_and_its_lines_to_the_log(launch, dirs, standin):
    folder = os.path.join(dirs.env["XDG_CONFIG_HOME"], dirs.identifier)
    os.makedirs(folder)
    settings = os.path.join(folder, "settings.json")
    with open(settings, "w", encoding="utf-8") as f:
        json.dump({"graphics": "fast"}, f)
    invite = "https://%s/voice#%s" % (standin.service_host, ROOM)
    client = launch(["--minimized", invite])
    loaded(standin, "/voice/")
    line = settings + ': "graphics": expected "auto", "software" or "gpu", found "fast"; "auto" is used'
    wait_until(lambda: line in log_entries(dirs), what="the settings line in the log")
    assert client.terminate() == 0

    entries = log_entries(dirs)
    assert re.fullmatch(r"K7M Voice \d+\.\d+\.\d+ on .+; "
                        r"web engine: Qt WebEngine [\d.]+ \(Chromium [\d.]+\); flags: --minimized",
                        entries[0]), entries[0]
    # The same line as on standard error, and nothing of the invite link.
    assert line in client.log().splitlines()
    path = os.path.join(dirs.env["XDG_STATE_HOME"], dirs.identifier, "k7m-voice.log")
    with open(path, encoding="utf-8") as f:
        assert ROOM not in f.read()
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_version_is_printed_and_nothing_starts(dirs):
    env = dict(os.environ)
    env.update(dirs.env)
    done = subprocess.run([CLIENT, "--version"], env=env, capture_output=True, timeout=60)
    assert done.returncode == 0
    assert re.fullmatch(rb"K7M Voice \d+\.\d+\.\d+\n", done.stdout), done.stdout
    assert done.stderr == b""
    # No log, no single-instance lock: nothing of a run was made.
    for name in ("XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        assert os.listdir(dirs.env[name]) == [], name


def test_a_browser_that_fails_is_reported_without_the_links_path(launch, dirs, standin):
    browser = Browser(dirs, exit_status=1)
    window = open_links_page(launch, standin)
    click_link(window, "to-form")
    browser.wait_for(1)
    # xdg-open(1) exits 4 when the handler it started failed.
    line = "cannot open https://foreign.test/… in the browser: xdg-open exited with status 4"
    wait_until(lambda: line in log_entries(dirs), what="the failure in the log")
    assert all("cannot open" not in entry or entry == line for entry in log_entries(dirs))



def test_a_log_that_cannot_be_written_never_holds_the_client_up(launch, dirs, standin):
    folder = os.path.join(dirs.env["XDG_STATE_HOME"], dirs.identifier)
    os.makedirs(folder)
    path = os.path.join(folder, "k7m-voice.log")
    # A FIFO nobody reads: opening it the ordinary way would wait for ever.
    os.mkfifo(path, 0o600)
    client = launch()
    loaded(standin, "/voice/")
    shown(client)
    lines = [l for l in client.log().splitlines() if l.startswith("log file unavailable")]
    assert lines == ["log file unavailable: %s: a FIFO or device, not a file" % path]
