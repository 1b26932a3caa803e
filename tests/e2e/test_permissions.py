"""The client's own permission prompt, desktop notifications and screen
sharing, end to end: the real engine asks, the prompt is a real X11 window
that xdotool answers, the page reports what it got through the stand-in's
event log, and notifications go to a notification server on the test's
private bus.

Run as a program with --notification-server, this file is that server:
org.freedesktop.Notifications on the session bus, reporting on standard
output one JSON object per line ({"event": "ready"}, {"event": "notify",
...}, {"event": "close", "id": N}) and taking "invoke ID ACTION" lines on
standard input, which it answers with ActionInvoked and NotificationClosed.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest
from Xlib import error as xerror

from conftest import wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
from hosts import LONG_FOREIGN_HOST  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.normpath(os.path.join(HERE, "..", "..", "icons"))

PROMPT_TITLE_SEPARATOR = ": "
EMBEDDED = "встроенная страница"

WORDS = {
    "notifications": "показывать уведомления",
    "geolocation": "местоположение",
    "screen": "демонстрация экрана",
    "microphone": "доступ к микрофону",
    "camera": "доступ к камере",
}

# --- the prompt on the display --------------------------------------------------------------


def _transient(window):
    try:
        return window.get_wm_transient_for() is not None
    except (xerror.BadWindow, xerror.BadDrawable):
        return False


def _viewable(x11, window):
    try:
        return x11.viewable(window)
    except (xerror.BadWindow, xerror.BadDrawable):
        return False


def meeting_window(client):
    """The meeting window once it is mapped: the client's top level that is
    no dialog."""
    def find():
        for window in client.x.windows_of(client.pid):
            try:
                if (_viewable(client.x, window) and not _transient(window)
                        and window.get_geometry().height >= 300):
                    return window
            except (xerror.BadWindow, xerror.BadDrawable):
                pass
        return None
    return wait_until(find, what="the meeting window to be shown")


class Prompt:
    """One permission prompt: a dialog window of the client."""

    def __init__(self, x11, window):
        self.x11 = x11
        self.window = window
        self.title = x11.title(window) or ""

    def geometry(self):
        """(x, y, width, height) of the prompt on the screen."""
        g = self.window.get_geometry()
        at = self.window.translate_coords(self.x11.root, 0, 0)
        return (-at.x, -at.y, g.width, g.height)

    def asks_for(self):
        """(host, kind, embedded) read from the window title."""
        who, _, words = self.title.partition(PROMPT_TITLE_SEPARATOR)
        kinds = [k for k, w in WORDS.items() if w == words]
        embedded = who.endswith(" (%s)" % EMBEDDED)
        host = who[:-len(" (%s)" % EMBEDDED)] if embedded else who
        return host, (kinds[0] if kinds else words), embedded

    def answer(self, how):
        """allow / deny: a click on the button (left / right half of the
        last row); escape / return: the key, with the prompt activated first;
        close: the window manager's close (WM_DELETE_WINDOW)."""
        w = str(self.window.id)
        if how in ("allow", "deny"):
            # Its buttons take a press only a moment after it showed: clicked
            # until the prompt goes. Each click first waits a while for the
            # one before to be taken, so that none lands on the window below.
            g = self.window.get_geometry()
            x = g.width // 4 if how == "allow" else g.width * 3 // 4
            wait = 0.25
            deadline = time.monotonic() + 30
            while _viewable(self.x11, self.window):
                assert time.monotonic() < deadline, "the prompt took no click"
                subprocess.run(["xdotool", "mousemove", "--window", w, str(x),
                                str(g.height - 32), "click", "1"], check=True)
                gone_by = time.monotonic() + wait
                while _viewable(self.x11, self.window) and time.monotonic() < gone_by:
                    time.sleep(0.05)
                wait = min(wait * 2, 2.0)
            return
        elif how in ("escape", "return"):
            subprocess.run(["xdotool", "windowactivate", "--sync", w, "key",
                            "Escape" if how == "escape" else "Return"], check=True)
        elif how == "close":
            self.x11.request_close(self.window)
        else:
            raise ValueError(how)
        wait_until(lambda: not _viewable(self.x11, self.window), what="the prompt to go")


class Prompts:
    """The permission prompts the client shows."""

    def __init__(self, client):
        self.client = client
        self.x11 = client.x

    def shown(self):
        return [w for w in self.x11.windows_of(self.client.pid)
                if _viewable(self.x11, w) and _transient(w)]

    def wait(self, timeout=30.0):
        window = wait_until(lambda: (self.shown() or [None])[0], timeout, "a permission prompt")
        # A title is set before the window maps; one at a time.
        prompt = Prompt(self.x11, window)
        assert len(self.shown()) == 1, [self.x11.title(w) for w in self.shown()]
        return prompt

    def assert_none_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            assert self.shown() == [], [self.x11.title(w) for w in self.shown()]
            time.sleep(0.1)


def permission_results(standin, since=0):
    """{(host, kind): result} posted by the pages."""
    return {(e["host"], e["kind"]): e["result"]
            for e in standin.events(since) if e["type"] == "permission"}


def answer_prompts(client, standin, expected_count, how_for, since=0, timeout=60.0):
    """Answers each prompt as how_for(prompt) says until `expected_count`
    results are in; returns (results, the prompts' (host, kind, embedded))."""
    prompts = Prompts(client)
    asked = []
    deadline = time.monotonic() + timeout
    while True:
        results = permission_results(standin, since)
        if len(results) >= expected_count:
            return results, asked
        assert time.monotonic() < deadline, "results so far: %r, prompts: %r" % (results, asked)
        shown = prompts.shown()
        if shown:
            prompt = Prompt(client.x, shown[0])
            asked.append(prompt.asks_for())
            prompt.answer(how_for(prompt))
        else:
            time.sleep(0.1)


def ask_page(standin, query, host=None):
    """The stand-in's /ask/ page with `query` (a dict, or a query string)."""
    if isinstance(query, dict):
        query = urllib.parse.urlencode(query)
    return "https://%s/ask/?%s" % (host or standin.service_host, query)


def start_on(launch, standin, url, args=(), **kwargs):
    standin.configure(next=url, next_mode="assign")
    return launch(args, **kwargs)


@pytest.fixture
def tray_host():
    """The tray of a desktop (sni_watcher.py on the test's bus), so that a
    closed window goes to the tray instead of the task bar."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(proc.stdout.readline() or "{}").get("event") == "ready"
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        yield proc
    finally:
        proc.terminate()
        proc.wait(timeout=10)


# --- the prompt -----------------------------------------------------------------------------


def test_each_answer_in_the_prompt_reaches_the_page_and_the_focus_stays(launch, standin):
    host = standin.service_host
    client = start_on(launch, standin,
                      ask_page(standin, "notify=1&geo=1&screen=1&frame=mic%3D1"))
    window = meeting_window(client)
    wait_until(lambda: client.x.active_window() == window.id, what="the window to have the focus")

    how = {"notifications": "allow", "geolocation": "deny", "screen": "escape",
           "microphone": "close"}
    prompts = Prompts(client)
    asked = []
    while len(asked) < 4:
        prompt = prompts.wait()
        # Shown over the window without taking the focus from it: the window
        # manager decided about the focus when it took the prompt, before a
        # window mapped after it.
        client.x.window_manager_caught_up()
        assert client.x.active_window() == window.id, prompt.title
        asked.append(prompt.asks_for())
        prompt.answer(how[prompt.asks_for()[1]])

    assert sorted(asked) == sorted([(host, "notifications", False), (host, "geolocation", False),
                                    (host, "screen", False), ("foreign.test", "microphone", True)])
    results = wait_until(lambda: (lambda r: r if len(r) == 4 else None)(
        permission_results(standin)), what="four answers")
    assert results == {
        (host, "notifications"): "granted",
        (host, "geolocation"): "error 1",
        (host, "screen"): "NotAllowedError",
        ("foreign.test", "microphone"): "NotAllowedError",
    }
    prompts.assert_none_for(1.0)


def test_a_double_click_that_makes_a_frame_ask_cannot_answer(launch, standin):
    """A foreign frame over the whole window asks on the first press of a
    double-click; neither click may land on, or count for, the prompt."""
    client = start_on(launch, standin, ask_page(
        standin, {"frame": "mic=1&on=mousedown", "fill": 1}))
    window = meeting_window(client)
    standin.wait_for_event(lambda e: e["type"] == "load" and e["host"] == "foreign.test")
    # Where a prompt centred on the window has its "Разрешить" button.
    g = window.get_geometry()
    x, y = g.width // 2 - 90, g.height // 2 + 30
    subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y),
                    "click", "--repeat", "2", "--delay", "120", "1"], check=True)
    standin.wait_for_event(lambda e: e["type"] == "pressed" and e["host"] == "foreign.test")
    prompt = Prompts(client).wait()
    assert prompt.asks_for() == ("foreign.test", "microphone", True)
    # A third click right after, where the pointer still is.
    subprocess.run(["xdotool", "click", "1"], check=True)
    px, py, pw, ph = prompt.geometry()
    pointer = client.x.root.query_pointer()
    assert not (px <= pointer.root_x < px + pw and py <= pointer.root_y < py + ph), (
        (px, py, pw, ph), (pointer.root_x, pointer.root_y))

    # A deliberate click answers, once the prompt takes one; and the answer
    # is the refusal, which the early clicks (where "Разрешить" stands)
    # could not have given: had one of them counted, the page would have
    # the microphone.
    assert _viewable(client.x, prompt.window)
    prompt.answer("deny")
    assert wait_until(lambda: permission_results(standin)) == {
        ("foreign.test", "microphone"): "NotAllowedError"}


def test_a_long_host_shows_its_end_and_the_prompt_fits_the_screen(launch, standin):
    """A host that begins like the service and ends far to the right: the
    prompt shows that end, and stays a prompt, not a banner wider than the
    screen."""
    client = start_on(launch, standin, ask_page(standin, {"frame": "geo=1",
                                                          "frame_host": "long"}))
    prompt = Prompts(client).wait()
    host, kind, embedded = prompt.asks_for()
    assert (kind, embedded) == ("geolocation", True)
    assert host.startswith("k7m.example.aaaa") and host.endswith("…evil.test"), host
    assert len(host) < 48, host
    x, y, width, height = prompt.geometry()
    root = client.x.root.get_geometry()
    assert width <= 480 and height <= 300, (width, height)
    assert 0 <= x and x + width <= root.width and 0 <= y and y + height <= root.height
    prompt.answer("deny")
    assert wait_until(lambda: permission_results(standin)) == {
        (LONG_FOREIGN_HOST, "geolocation"): "error 1"}


def test_a_frames_open_question_survives_the_pages_own_devices(launch, standin):
    """Qt 6.4 answers device requests strictly in the order it asked them;
    the page's own microphone, granted unasked, must not answer the frame's
    question that is still on the screen."""
    host = standin.service_host
    client = start_on(launch, standin, ask_page(standin, "frame=mic%3D1&mic=1&after=1500"))
    prompt = Prompts(client).wait()
    assert prompt.asks_for() == ("foreign.test", "microphone", True)
    standin.wait_for_event(lambda e: e["type"] == "asking" and e["host"] == host)
    # The frame is refused: had the grant for the page's own request answered
    # the frame's question, the frame would have the microphone now.
    prompt.answer("deny")
    assert wait_until(lambda: (lambda r: r if len(r) == 2 else None)(
        permission_results(standin)), what="both answers") == {
        ("foreign.test", "microphone"): "NotAllowedError", (host, "microphone"): "granted"}


def test_an_answer_holds_for_the_run_and_the_services_devices_need_none(launch, standin):
    host = standin.service_host
    client = start_on(launch, standin, ask_page(standin, "mic=1&camera=1&notify=1&geo=1&again=1"))
    how = {"notifications": "deny", "geolocation": "allow"}
    results, asked = answer_prompts(client, standin, 4, lambda p: how[p.asks_for()[1]])
    assert sorted(asked) == [(host, "geolocation", False), (host, "notifications", False)]
    assert results[(host, "microphone")] == "granted"
    assert results[(host, "camera")] == "granted"
    assert results[(host, "notifications")] == "denied"
    # Allowed, though the test machine has no position to give.
    assert results[(host, "geolocation")] != "error 1"

    # The page reloads and asks the same again: answered without a prompt.
    reload = standin.wait_for_event(lambda e: e["type"] == "reloading")
    second = wait_until(lambda: (lambda r: r if len(r) == 4 else None)(
        permission_results(standin, reload["id"])), what="the answers after the reload")
    assert second.pop((host, "geolocation")) != "error 1"
    results.pop((host, "geolocation"))
    assert second == results
    assert Prompts(client).shown() == []


def test_an_answer_outlives_a_relaunch_until_the_menus_reload_forgets_it(launch, standin):
    from test_tray import Watcher

    host = standin.service_host
    client = start_on(launch, standin, ask_page(standin, "notify=1"))
    results, asked = answer_prompts(client, standin, 1, lambda p: "deny")
    assert asked == [(host, "notifications", False)]
    assert results == {(host, "notifications"): "denied"}
    client.terminate()

    watcher = Watcher()
    try:
        since = max([e["id"] for e in standin.events()] or [0])
        client = start_on(launch, standin, ask_page(standin, "notify=1"))
        prompts = Prompts(client)
        again = wait_until(lambda: permission_results(standin, since) or None,
                           what="the answer after the relaunch")
        assert again == {(host, "notifications"): "denied"}
        # Answered from what was kept, with no prompt; the next one below is
        # the only one on the screen (Prompts.wait).
        assert prompts.shown() == []

        # The reload brings the meeting page, which sends the client on to
        # the asking page again.
        standin.configure(next=ask_page(standin, "notify=1"), next_mode="assign")
        watcher.item().click("reload")
        prompt = prompts.wait()
        assert prompt.asks_for() == (host, "notifications", False)
    finally:
        watcher.close()


def test_a_reload_takes_the_open_question_with_it(launch, standin):
    host = standin.service_host
    client = start_on(launch, standin, ask_page(standin, "notify=1&reload_after=4000"))
    prompts = Prompts(client)
    first = prompts.wait()
    assert first.asks_for() == (host, "notifications", False)
    reload = standin.wait_for_event(lambda e: e["type"] == "reloading", timeout=30)
    wait_until(lambda: not _viewable(client.x, first.window), what="the prompt to go with the page")

    # The reloaded page asks again: the question was dropped, not refused,
    # and the engine takes the new answer.
    second = prompts.wait()
    assert second.window.id != first.window.id
    assert second.asks_for() == (host, "notifications", False)
    second.answer("allow")
    standin.wait_for_event(lambda e: e["type"] == "permission" and e["result"] == "granted",
                           since=reload["id"])


def test_a_question_waits_while_the_window_is_in_the_tray(launch, standin, tray_host):
    host = standin.service_host
    # The microphone, which the service's pages get unasked, is asked for
    # after the notifications: its answer comes once the client has taken
    # the question before it, and by then no prompt may have gone up.
    client = start_on(launch, standin, ask_page(standin, "notify=1&mic=1"), ["--minimized"])
    standin.wait_for_event(lambda e: e["type"] == "permission" and e["kind"] == "microphone",
                           timeout=60)
    client.x.window_manager_caught_up()
    assert Prompts(client).shown() == []

    # A second launch brings the window, and the question with it.
    assert launch(log_name="second").wait(timeout=15) == 0
    window = meeting_window(client)
    prompt = Prompts(client).wait()
    assert prompt.asks_for() == (host, "notifications", False)
    wait_until(lambda: client.x.active_window() == window.id, what="the window to have the focus")

    # Back to the tray: the prompt goes too, unanswered, and comes back.
    client.x.request_close(window)
    wait_until(lambda: not _viewable(client.x, prompt.window) and not _viewable(client.x, window),
               what="the window and its prompt to leave the screen")
    unasked = {(host, "microphone"): "granted"}
    assert permission_results(standin) == unasked
    assert launch(log_name="third").wait(timeout=15) == 0
    again = Prompts(client).wait()
    assert again.asks_for() == (host, "notifications", False)
    again.answer("allow")
    assert wait_until(lambda: (lambda r: r if len(r) == 2 else None)(
        permission_results(standin))) == {**unasked, (host, "notifications"): "granted"}


# --- screen sharing -------------------------------------------------------------------------


def test_a_shared_screen_delivers_frames_once_allowed(launch, standin):
    client = start_on(launch, standin, ask_page(standin, "screen=1&frames=10"))
    prompt = Prompts(client).wait()
    assert prompt.asks_for() == (standin.service_host, "screen", False)
    prompt.answer("allow")
    frames = standin.wait_for_event(lambda e: e["type"] == "screen-frames", timeout=30)
    assert "error" not in frames, frames
    assert int(frames["frames"]) >= 10
    # Qt 6.4 captures the whole screen: the desktop's size.
    root = client.x.root.get_geometry()
    assert (int(frames["width"]), int(frames["height"])) == (root.width, root.height)


def test_a_screen_share_is_asked_for_every_time(launch, standin):
    client = start_on(launch, standin, ask_page(standin, "screen=1&screens=3"))
    first = Prompts(client).wait()
    assert first.asks_for() == (standin.service_host, "screen", False)
    first.answer("allow")
    # The second capture of the same page asks again, and a refusal holds.
    second = Prompts(client).wait()
    assert second.asks_for() == (standin.service_host, "screen", False)
    second.answer("deny")
    results = wait_until(lambda: (lambda r: r if len(r) == 3 else None)(
        [e["result"] for e in standin.events() if e["type"] == "permission"]),
        what="three answers")
    assert results == ["granted", "NotAllowedError", "NotAllowedError"]
    assert Prompts(client).shown() == []


# --- desktop notifications ------------------------------------------------------------------


class NotificationServer:
    """This file run as the notification server, on the test's bus."""

    def __init__(self, markup):
        argv = ["/usr/bin/python3", os.path.abspath(__file__), "--notification-server"]
        if markup:
            argv.append("--markup")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.reports = queue.Queue()
        self.seen = []
        first = json.loads(self.proc.stdout.readline() or "{}")
        assert first.get("event") == "ready", first
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.reports.put(json.loads(line))

    def wait_for(self, event, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for report in self.seen:
                if report["event"] == event:
                    self.seen.remove(report)
                    return report
            try:
                self.seen.append(self.reports.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                raise AssertionError("no %s from the client; seen %r" % (event, self.seen))

    def invoke(self, notification_id, action="default"):
        self.proc.stdin.write("invoke %d %s\n" % (notification_id, action))
        self.proc.stdin.flush()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def notification_server():
    servers = []

    def start(markup=False):
        server = NotificationServer(markup)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def dunst():
    """Debian's own notification server, on the test's private bus."""
    if not shutil.which("dunst"):
        pytest.skip("needs dunst")
    server = subprocess.Popen(["dunst"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: subprocess.run(["dunstctl", "count", "displayed"],
                                          capture_output=True).returncode == 0,
                   what="dunst on the bus")
        yield server
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.mark.skipif(os.environ.get("K7M_SANITIZED") != "1",
                    reason="needs the client built with AddressSanitizer (cmake --preset asan)")
def test_quitting_with_a_notification_on_screen_is_clean(launch, standin, dunst):
    """Run by tools/test.sh against the AddressSanitizer build: with the
    page's notification on a real notification server (dunst), the sender
    and the engine must go in an order that touches nothing already gone,
    and leave nothing of ours behind."""
    suppressions = os.path.join(HERE, "lsan-suppressions.txt")
    client = start_on(launch, standin, ask_page(standin, {"notify": 1, "title": "Звонок"}),
                      # Qt WebEngine's own code frees some objects through a
                      # base of another size; that is the library's, not ours.
                      env={"ASAN_OPTIONS": "detect_leaks=1:new_delete_type_mismatch=0",
                           "LSAN_OPTIONS": "suppressions=%s:print_suppressions=0"
                                           % suppressions})
    Prompts(client).wait().answer("allow")
    wait_until(lambda: subprocess.run(["dunstctl", "count", "displayed"], capture_output=True,
                                      text=True, timeout=5).stdout.strip() not in ("", "0"),
               what="the notification on the desktop")
    status = client.terminate(timeout=120)
    log = client.log()
    assert "Sanitizer" not in log, log[log.find("=="):][:20000]
    assert status == 0, log[-4000:]


def install_theme_icon(dirs):
    """The icon as the package installs it, in the test's own data folder."""
    target = os.path.join(dirs.env["XDG_DATA_HOME"], "icons", "hicolor", "32x32", "apps")
    os.makedirs(target, exist_ok=True)
    shutil.copy(os.path.join(ICONS, "32x32.png"), os.path.join(target, dirs.identifier + ".png"))


@pytest.mark.parametrize("markup, themed", [(False, False), (True, True)],
                         ids=["plain-body-embedded-icon", "markup-body-theme-icon"])
def test_an_allowed_notification_reaches_the_desktop_and_its_click_the_window(
        launch, standin, dirs, tray_host, notification_server, markup, themed):
    server = notification_server(markup)
    if themed:
        install_theme_icon(dirs)
    body = "<b>Анна</b> & Борис"
    client = start_on(launch, standin,
                      ask_page(standin, {"notify": 1, "title": "Звонок", "body": body}))
    window = meeting_window(client)
    Prompts(client).wait().answer("allow")

    shown = server.wait_for("notify")
    assert shown["app_name"] == "K7M Voice"
    assert shown["summary"] == "Звонок"
    assert shown["body"] == (body.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                             if markup else body)
    assert shown["actions"][:1] == ["default"]
    assert shown["hints"].get("desktop-entry") == dirs.identifier
    if themed:
        assert shown["app_icon"] == dirs.identifier
        assert "image-data" not in shown["hints"]
    else:
        # The embedded icon as a file the server reads, not pixels in every call.
        assert shown["app_icon"].startswith("file:///"), shown["app_icon"]
        assert "image-data" not in shown["hints"]
        path = urllib.parse.unquote(shown["app_icon"][len("file://"):])
        with open(path, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    standin.wait_for_event(lambda e: e["type"] == "notification" and e["state"] == "shown")

    # In the tray while the notification is clicked: the window comes back,
    # with the focus, and the page hears of the click.
    client.x.request_close(window)
    wait_until(lambda: not _viewable(client.x, window), what="the window to go to the tray")
    server.invoke(shown["id"])
    standin.wait_for_event(lambda e: e["type"] == "notification" and e["state"] == "click")
    again = meeting_window(client)
    wait_until(lambda: client.x.active_window() == again.id, what="the window to have the focus")


def test_a_notification_the_page_closes_leaves_the_desktop(
        launch, standin, notification_server):
    server = notification_server()
    client = start_on(launch, standin, ask_page(standin, "notify=1&title=Bye&close_after=500"))
    Prompts(client).wait().answer("allow")
    shown = server.wait_for("notify")
    assert server.wait_for("close")["id"] == shown["id"]


@pytest.mark.parametrize("tag", ["", "call"], ids=["untagged", "tagged"])
def test_only_a_tag_lets_a_notification_replace_another(
        launch, standin, notification_server, tag):
    server = notification_server()
    # Untagged, a third follows once the second has shown, which the client
    # tells the page on the server's answer to it: its Notify comes after
    # whatever the client sent on the answers for the first two.
    query = {"notify": 1, "title": "N", "count": 2, "tag": tag}
    if not tag:
        query.update(count=3, chain=1)
    client = start_on(launch, standin, ask_page(standin, query))
    Prompts(client).wait().answer("allow")
    first, second = server.wait_for("notify"), server.wait_for("notify")
    assert first["replaces_id"] == 0
    if tag:
        # In place where the server had named the first already; else the
        # first goes as soon as it is named.
        assert (second["replaces_id"] == first["id"]
                or server.wait_for("close")["id"] == first["id"])
    else:
        assert second["replaces_id"] == 0
        assert server.wait_for("notify")["summary"] == "N 3"
        assert not [r for r in server.seen if r["event"] == "close"]


def test_a_flood_of_notifications_shares_one_bubble_and_the_client_stays_responsive(
        launch, standin, notification_server):
    server = notification_server()
    # Once the last of the flood has shown, which the client tells the page
    # on the server's answer, the page shows one more: its Notify comes after
    # every call the client made for the flood.
    client = start_on(launch, standin, ask_page(standin, {
        "notify": 1, "title": "F", "count": 200, "then": "after"}))
    Prompts(client).wait().answer("allow")
    calls = list(server.seen)
    while not calls or calls[-1].get("summary") != "after":
        calls.append(server.reports.get(timeout=60))
    calls.pop()
    notifies = [c for c in calls if c["event"] == "notify"]
    # A few bubbles of their own, the rest replacing the latest: the server
    # draws a handful, not two hundred, and the newest text is the one shown.
    assert len([c for c in notifies if c["replaces_id"] == 0]) <= 5, len(notifies)
    assert len(notifies) < 200
    assert notifies[-1]["summary"] == "F 200"
    assert len([c for c in calls if c["event"] == "close"]) <= 5
    # Still answering: a page command runs.
    assert meeting_window(client)
    assert client.proc.poll() is None


def test_a_flood_leaves_a_real_notification_server_answering(launch, standin, dunst):
    """dunst, which stalls for minutes under a flood of image-carrying
    notifications: after 200 from a page it still answers at once, and the
    newest text is on the desktop."""
    client = start_on(launch, standin, ask_page(standin, "notify=1&title=F&count=200"))
    Prompts(client).wait().answer("allow")
    standin.wait_for_event(lambda e: e["type"] == "notification" and e["title"] == "F 200",
                           timeout=60)
    # Answers within its call timeout, and holds only a handful.
    counts = {}
    for what in ("displayed", "waiting", "history"):
        out = subprocess.run(["dunstctl", "count", what], capture_output=True, text=True,
                             timeout=5)
        assert out.returncode == 0, out.stderr
        counts[what] = int(out.stdout.strip())
    assert counts["displayed"] + counts["waiting"] + counts["history"] <= 10, counts
    history = subprocess.run(["dunstctl", "history"], capture_output=True, text=True,
                             timeout=5).stdout
    shown = subprocess.run(["dunstctl", "count", "displayed"], capture_output=True,
                           text=True, timeout=5)
    assert shown.returncode == 0
    assert "F 200" in history or counts["displayed"] >= 1
    assert client.proc.poll() is None


def test_a_pages_notifications_go_with_it(launch, standin, tray_host, notification_server):
    """Qt 6.4 sends no close when the document goes; a click on such a
    notification must not bring the window back for a page nobody has."""
    server = notification_server(markup=True)
    title = "\u202eevil.test\u202c <b>&"
    client = start_on(launch, standin, ask_page(
        standin, {"notify": 1, "title": title, "body": "\u2067x\u2069", "leave_after": 1500}))
    window = meeting_window(client)
    Prompts(client).wait().answer("allow")
    shown = server.wait_for("notify")
    # Shown as sent: no reordering control and no markup the server reads.
    assert shown["summary"] == "evil.test \u2039b\u203a\uff06", shown["summary"]
    assert shown["body"] == "x"
    client.x.request_close(window)
    wait_until(lambda: not _viewable(client.x, window), what="the window to go to the tray")

    standin.wait_for_event(lambda e: e["type"] == "load" and e["path"] == "/other/", timeout=30)
    assert server.wait_for("close")["id"] == shown["id"]
    server.invoke(shown["id"])
    time.sleep(1.5)
    assert not _viewable(client.x, window)
    assert not [e for e in standin.events()
                if e["type"] == "notification" and e["state"] == "click"]


def test_without_a_notification_server_nothing_breaks(launch, standin):
    host = standin.service_host
    client = start_on(launch, standin, ask_page(standin, "notify=1&title=Lost&again=1"))
    Prompts(client).wait().answer("allow")
    reload = standin.wait_for_event(lambda e: e["type"] == "reloading")
    event = standin.wait_for_event(lambda e: e["type"] == "permission", since=reload["id"])
    assert event["result"] == "granted"
    # Both notifications went nowhere; the program goes on and says so once.
    time.sleep(2)
    assert client.proc.poll() is None
    assert meeting_window(client)
    assert client.log().count("desktop notifications unavailable") == 1
    assert (host, "notifications") in permission_results(standin)


# --- the notification server stand-in ------------------------------------------------------


def serve_notifications(markup):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    name = "org.freedesktop.Notifications"
    path = "/org/freedesktop/Notifications"

    def report(**fields):
        sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    def plain(value):
        if isinstance(value, dbus.Struct):
            # image-data: the pixels themselves are left out, their count kept.
            if len(value) == 7 and isinstance(value[6], (dbus.Array, dbus.ByteArray)):
                return [plain(v) for v in value[:6]] + [len(value[6])]
            return [plain(v) for v in value]
        if isinstance(value, (dbus.Array, list)):
            return [plain(v) for v in value]
        if isinstance(value, (dbus.Dictionary, dict)):
            return {str(k): plain(v) for k, v in value.items()}
        if isinstance(value, dbus.Boolean):
            return bool(value)
        if isinstance(value, (dbus.String, str)):
            return str(value)
        return int(value) if isinstance(value, (int, dbus.Byte)) else value

    class Server(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, path)
            self.next_id = 1

        @dbus.service.method(name, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
            nid = int(replaces_id) or self.next_id
            self.next_id = max(self.next_id, nid) + 1
            report(event="notify", id=nid, app_name=str(app_name), replaces_id=int(replaces_id),
                   app_icon=str(app_icon), summary=str(summary), body=str(body),
                   actions=plain(actions), hints=plain(hints), timeout=int(timeout))
            return dbus.UInt32(nid)

        @dbus.service.method(name, in_signature="u", out_signature="")
        def CloseNotification(self, nid):
            report(event="close", id=int(nid))
            self.NotificationClosed(nid, 3)

        @dbus.service.method(name, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["actions", "body"] + (["body-markup"] if markup else [])

        @dbus.service.method(name, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("k7m-test", "k7m", "1", "1.2")

        @dbus.service.signal(name, signature="us")
        def ActionInvoked(self, nid, action_key):
            pass

        @dbus.service.signal(name, signature="uu")
        def NotificationClosed(self, nid, reason):
            pass

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    # Held for the life of the server.
    server.bus_name = dbus.service.BusName(name, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 3 and words[0] == "invoke":
            nid = dbus.UInt32(int(words[1]))
            server.ActionInvoked(nid, words[2])
            # As a server does after the default action of a notification
            # that is not resident: it goes, dismissed by the user.
            server.NotificationClosed(nid, 2)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    report(event="ready")
    loop.run()


if __name__ == "__main__" and "--notification-server" in sys.argv:
    import signal
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    serve_notifications("--markup" in sys.argv)
