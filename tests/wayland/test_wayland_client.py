"""The client on a Wayland desktop: a private headless weston with the
desktop portal stand-in, the stand-in meeting service over real TLS. The
hotkeys are bound through the portal (natively on Wayland and on XWayland
alike), its Activated/Deactivated signals drive the page, the window maps,
and a refused binding is said in one line. The stand-in's modes stand for
the portals users run: a host registry that must come first (1.21+), KDE
Plasma 5.27's backend; a portal restart and a relaunch are survived. Where
Debian's real stack is installed (xdg-desktop-portal, xdg-desktop-portal-kde,
kglobalaccel5), keys pressed for real reach the page through it.

    /usr/bin/python3 -m pytest -q tests/wayland/test_wayland_client.py
with K7M_CLIENT set to the built client and K7M_APP_ID to its identifier
(ctest sets both).
"""

import json
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.normpath(os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
sys.path.insert(0, E2E)
import desktop_session  # noqa: E402
import wayland_session  # noqa: E402
from wayland_session import WaylandSession, wait_until  # noqa: E402

CLIENT = os.environ.get("K7M_CLIENT", "")
APP_ID = os.environ.get("K7M_APP_ID", "")
pytestmark = pytest.mark.skipif(not os.path.isfile(CLIENT), reason="K7M_CLIENT is not the built client")

IDLE_TITLE = "K7M Голос"


class Service:
    """The stand-in service, its certificates and a HOME whose NSS database
    trusts them, from the X11 harness; its Xvfb is not used here."""

    def __init__(self):
        self.desktop = desktop_session.DesktopSession()

    def __enter__(self):
        self.desktop.__enter__()
        return self

    def __exit__(self, *exc):
        return self.desktop.__exit__(*exc)

    @property
    def standin(self):
        return self.desktop.standin

    def client_env(self, wayland, platform):
        env = wayland.env
        env.update({
            "HOME": self.desktop.home,
            "QT_QPA_PLATFORM": platform,
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": self.desktop.chromium_flags(),
        })
        if platform == "xcb":
            env["DISPLAY"] = wayland.x_display
        return env


@pytest.fixture(scope="module")
def service():
    with Service() as s:
        yield s


@pytest.fixture
def standin(service):
    service.standin.reset()
    return service.standin


def start(service, wayland, platform, args=()):
    log = open(os.path.join(wayland.tmp, "client.log"), "wb")
    proc = wayland.spawn([CLIENT, *args], name="client",
                         env=service.client_env(wayland, platform), stdout=log,
                         stderr=subprocess.STDOUT)
    return proc, log.name


def output(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def mutes(standin):
    return [e["muted"] for e in standin.events() if e["type"] == "mute"]


def wait_mutes(standin, count, what):
    return wait_until(lambda: len(mutes(standin)) >= count and mutes(standin), 20.0, what)


def tray_registered(wayland):
    return [e for e in wayland.tray_events.entries() if e.get("event") == "registered"]


def with_menu(wayland, use):
    """use(menu, children): the tray menu over dbusmenu, as the tray host
    reads it."""
    import dbus
    registered = wait_until(lambda: tray_registered(wayland), 30.0, "the tray icon")[-1]
    bus = dbus.bus.BusConnection(wayland.bus_address)
    try:
        item = bus.get_object(registered["service"], registered["path"], introspect=False)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                             dbus_interface="org.freedesktop.DBus.Properties")
        menu = bus.get_object(registered["service"], menu_path, introspect=False)
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                             dbus_interface="com.canonical.dbusmenu")
        return use(menu, children)
    finally:
        bus.close()


def menu_labels(wayland):
    return with_menu(wayland, lambda menu, children: [str(props.get("label", ""))
                                                      for _, props, _ in children])


def click_menu(wayland, position):
    """Chooses the tray menu's entry at `position` (0: "show")."""
    import dbus

    def click(menu, children):
        menu.Event(children[position][0], "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")
    with_menu(wayland, click)


MUTE_ENTRY = 2
NO_KEYS = ["Микрофон вкл/выкл", "Говорить, пока зажато"]


def names_no_keys(labels):
    return "  (" not in labels[MUTE_ENTRY] and labels[3] == NO_KEYS[1]


def window_mapped(wayland):
    """Whether the meeting window is in weston's scene graph (needs a
    session with debug=True)."""
    scene = subprocess.run(["weston-debug", "scene-graph"], env=wayland.env,
                           capture_output=True, text=True, timeout=30)
    return IDLE_TITLE in scene.stdout or "K7M" in scene.stdout


def install_desktop_entry(wayland):
    """The client's desktop entry, which the portal's registry looks for."""
    folder = os.path.join(wayland.xdg["XDG_DATA_HOME"], "applications")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, APP_ID + ".desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=K7M\nExec=%s\n" % CLIENT)


def in_call(standin):
    standin.wait_for_event(lambda e: e["type"] == "load" and e["path"].startswith("/voice"),
                           timeout=60.0)
    wait_until(lambda: [e for e in standin.events() if e["type"] == "mic"], 30.0,
               "the call to start")


def hold_release_toggle(standin, press, release, toggle="CTRL+SHIFT+m"):
    """Push-to-talk held and let go, then the toggle twice: the page's
    microphone button is clicked on, off, on and off (the call is muted
    before and after)."""
    before = len(mutes(standin))
    press("CTRL+SHIFT+space")
    wait_mutes(standin, before + 1, "push-to-talk's click")
    release("CTRL+SHIFT+space")
    wait_mutes(standin, before + 2, "push-to-talk's release")
    for n in (3, 4):
        press(toggle)
        release(toggle)
        wait_mutes(standin, before + n, "the toggle's click")
    assert mutes(standin)[before:] == ["false", "true", "false", "true"]


def keys_named(wayland):
    """Whether both hotkey entries of the tray menu name keys."""
    labels = menu_labels(wayland)
    return "  (" in labels[2] and labels[3].startswith("Говорить, пока зажато: ")


def bound_shortcuts(wayland):
    calls = wait_until(lambda: wayland.portal.calls("BindShortcuts"), 60.0, "BindShortcuts")
    return calls[0]["args"]["shortcuts"]


@pytest.mark.parametrize("platform", ["wayland", "xcb"])
def test_the_portal_binds_both_hotkeys_and_drives_the_page(service, standin, platform):
    standin.configure(autojoin=1, muted=1)
    with WaylandSession(xwayland=platform == "xcb", debug=platform == "wayland") as wayland:
        proc, log = start(service, wayland, platform)
        shortcuts = bound_shortcuts(wayland)
        got = {s[0]: s[1] for s in shortcuts}
        assert set(got) == {"toggle-mute", "push-to-talk"}
        assert got["toggle-mute"]["description"] == "Микрофон вкл/выкл"
        assert got["toggle-mute"]["preferred_trigger"] == "CTRL+SHIFT+m"
        assert got["push-to-talk"]["description"] == "Говорить, пока зажато"
        assert got["push-to-talk"]["preferred_trigger"] == "CTRL+SHIFT+space"
        standin.wait_for_event(lambda e: e["type"] == "load" and e["path"].startswith("/voice"),
                               timeout=60.0)
        wait_until(lambda: [e for e in standin.events() if e["type"] == "mic"], 30.0,
                   "the call to start")

        # Push-to-talk: the microphone opens on activation, closes on release.
        wayland.portal.activate("push-to-talk")
        wait_until(lambda: len(mutes(standin)) >= 1, 20.0, "push-to-talk's click")
        wayland.portal.deactivate("push-to-talk")
        wait_until(lambda: len(mutes(standin)) >= 2, 20.0, "push-to-talk's release")
        # A held toggle repeats its activation: one press per hold.
        wayland.portal.activate("toggle-mute")
        wayland.portal.activate("toggle-mute")
        wayland.portal.deactivate("toggle-mute")
        # Then one more toggle, which mutes, and push-to-talk, which only
        # clicks from muted: its two clicks come only if the hold above
        # clicked once (a second click would leave the call unmuted here).
        # Each report is a request of its own, so they are counted, not
        # taken in order.
        wayland.portal.activate("toggle-mute")
        wayland.portal.deactivate("toggle-mute")
        wayland.portal.activate("push-to-talk")
        wait_mutes(standin, 5, "push-to-talk's press after the held toggle")
        wayland.portal.deactivate("push-to-talk")
        wait_mutes(standin, 6, "push-to-talk's release")
        assert sorted(mutes(standin)[:2]) == ["false", "true"]
        assert sorted(mutes(standin)[2:]) == ["false", "false", "true", "true"]
        assert proc.poll() is None, output(log)
        assert "global hotkeys unavailable" not in output(log)

        if platform == "wayland":
            wait_until(lambda: window_mapped(wayland), 30.0,
                       "the meeting window in weston's scene graph")


@pytest.mark.parametrize("response, words", [(2, "refused"), (1, "cancelled")])
def test_a_refused_binding_is_said_once_and_the_client_runs_on(service, standin, response, words):
    with WaylandSession(portal_args=()) as wayland:
        wayland.portal.configure(bind_response=response)
        proc, log = start(service, wayland, "wayland")
        bound_shortcuts(wayland)
        wait_until(lambda: "global hotkeys unavailable" in output(log), 30.0, "the line")
        standin.wait_for_event(lambda e: e["type"] == "load", timeout=60.0)
        lines = [l for l in output(log).splitlines() if "global hotkeys unavailable" in l]
        assert len(lines) == 1 and words in lines[0], output(log)
        assert proc.poll() is None


def test_a_portal_that_does_not_answer_yet_holds_nothing_up(service, standin):
    """A portal still starting at login, or stuck: while the client's first
    call to it is unanswered, the window maps, the tray icon comes, and a
    tray command reaches the page in its call, with no key named in the
    menu; once the portal answers, the keys drive the page and the menu
    names them."""
    standin.configure(autojoin=1, muted=1)
    with WaylandSession(debug=True) as wayland:
        install_desktop_entry(wayland)
        wayland.portal.configure(hold=True)
        proc, log = start(service, wayland, "wayland")
        wait_until(lambda: wayland.portal.events("held"), 60.0,
                   "the client's first call to the portal")

        wait_until(lambda: window_mapped(wayland), 60.0,
                   "the meeting window in weston's scene graph")
        wait_until(lambda: tray_registered(wayland), 60.0, "the tray icon")
        in_call(standin)
        for n in (1, 2):
            click_menu(wayland, MUTE_ENTRY)
            wait_mutes(standin, n, "the tray's toggle in the page")
        assert mutes(standin) == ["false", "true"]
        assert names_no_keys(menu_labels(wayland)), menu_labels(wayland)
        # All of it while the portal still held every call.
        assert wayland.portal.events("released") == []
        # The client asked once, and waits for the answer without blocking.
        held = [e["call"] for e in wayland.portal.events("held")]
        assert held[:1] == ["Register"] and "CreateSession" not in held, held
        assert "global hotkeys unavailable" not in output(log)

        assert wayland.portal.release() >= 1
        wait_until(lambda: keys_named(wayland), 60.0, "the menu to name the bound keys")
        # In the stand-in's words for the keys it bound.
        labels = menu_labels(wayland)
        assert labels[MUTE_ENTRY].endswith("  (CTRL+SHIFT+m)"), labels
        assert labels[3] == "Говорить, пока зажато: CTRL+SHIFT+space", labels
        press = lambda trigger: wayland.portal.press(trigger, True)  # noqa: E731
        release = lambda trigger: wayland.portal.press(trigger, False)  # noqa: E731
        hold_release_toggle(standin, press, release)
        assert "global hotkeys unavailable" not in output(log)
        assert proc.poll() is None, output(log)


def test_a_portal_without_global_shortcuts_names_no_keys(service, standin):
    """GNOME's portal before 48: the interface is not there. One line says
    so, and the menu names no key, while its microphone entry works."""
    standin.configure(autojoin=1, muted=1)
    with WaylandSession(portal_args=["--without-global-shortcuts"]) as wayland:
        proc, log = start(service, wayland, "wayland")
        wait_until(lambda: "global hotkeys unavailable" in output(log), 60.0, "the line")
        wait_until(lambda: names_no_keys(menu_labels(wayland)), 30.0, "the menu without keys")
        in_call(standin)
        click_menu(wayland, MUTE_ENTRY)
        wait_mutes(standin, 1, "the tray's toggle in the page")
        # Later than any answer of the portal: the page's own events.
        labels = menu_labels(wayland)
        assert names_no_keys(labels), labels
        lines = [l for l in output(log).splitlines() if "global hotkeys unavailable" in l]
        assert len(lines) == 1, output(log)
        assert "has no global shortcuts" in lines[0], lines[0]
        assert wayland.portal.calls("CreateSession") == []
        assert proc.poll() is None, output(log)


def test_without_a_portal_the_line_names_what_is_missing(service, standin):
    with WaylandSession(portal=False) as wayland:
        proc, log = start(service, wayland, "wayland")
        wait_until(lambda: "global hotkeys unavailable" in output(log), 60.0, "the line")
        assert "portal" in output(log)
        standin.wait_for_event(lambda e: e["type"] == "load", timeout=60.0)
        assert proc.poll() is None


@pytest.mark.parametrize("mode", ["registry", "plasma-5-27"])
def test_portal_modes_bind_and_survive_a_restart_and_a_relaunch(service, standin, mode):
    """A portal that wants the app id registered first (1.21+), or KDE
    Plasma 5.27's backend: the keys work, again after the portal restarts
    and after the client is started anew with keys the user chose in
    between, and Plasma's shortcut settings never open."""
    assert APP_ID, "K7M_APP_ID is not set"
    standin.configure(autojoin=1, muted=1)
    args = ["--registry"] if mode == "registry" else ["--plasma-5-27"]
    with WaylandSession(portal_args=args) as wayland:
        install_desktop_entry(wayland)
        press = lambda trigger: wayland.portal.press(trigger, True)  # noqa: E731
        release = lambda trigger: wayland.portal.press(trigger, False)  # noqa: E731
        proc, log = start(service, wayland, "wayland")
        in_call(standin)
        wait_until(lambda: wayland.portal.sessions(), 30.0, "the portal session")
        hold_release_toggle(standin, press, release)
        if mode == "registry":
            [registered] = wayland.portal.events("registered")
            assert registered["app_id"] == APP_ID

        # The portal goes and a new one comes: the client binds anew.
        creates = len(wayland.portal.calls("CreateSession"))
        wayland.restart_portal()
        wait_until(lambda: len(wayland.portal.calls("CreateSession")) > creates and
                   wayland.portal.sessions(), 30.0, "a session with the new portal")
        wait_until(lambda: keys_named(wayland), 30.0, "the menu to name the keys again")
        hold_release_toggle(standin, press, release)
        lines = [l for l in output(log).splitlines() if "global hotkeys unavailable" in l]
        assert len(lines) == 1 and "left the session bus" in lines[0], output(log)

        # The user gives the toggle other keys in the desktop's settings: the
        # menu follows, and the relaunch finds its binding with those keys.
        wayland.portal.set_trigger("toggle-mute", "CTRL+ALT+k")
        if mode != "plasma-5-27":  # Plasma 5.27 sends no ShortcutsChanged
            wait_until(lambda: "(CTRL+ALT+k)" in menu_labels(wayland)[2], 30.0,
                       "the menu to name the new keys")
        wayland.end(proc)
        binds = len(wayland.portal.calls("BindShortcuts"))
        standin.reset()
        standin.configure(autojoin=1, muted=1)
        proc, log = start(service, wayland, "wayland")
        in_call(standin)
        wait_until(lambda: wayland.portal.sessions(), 30.0, "the portal session")
        wait_until(lambda: "(CTRL+ALT+k)" in menu_labels(wayland)[2], 30.0,
                   "the user's keys after the relaunch")
        hold_release_toggle(standin, press, release, toggle="CTRL+ALT+k")
        assert len(wayland.portal.calls("BindShortcuts")) == binds
        assert wayland.portal.events("settings-opened") == []
        assert "global hotkeys unavailable" not in output(log)
        assert proc.poll() is None, output(log)


def test_the_menu_names_no_keys_the_desktop_did_not_bind(service, standin):
    with WaylandSession() as wayland:
        wayland.portal.configure(omit=["toggle-mute", "push-to-talk"])
        proc, log = start(service, wayland, "wayland")
        wait_until(lambda: "global hotkeys unavailable" in output(log), 60.0, "the line")
        wait_until(lambda: menu_labels(wayland)[2:4] ==
                   ["Микрофон вкл/выкл", "Говорить, пока зажато"], 30.0, "the menu")
        time.sleep(0.5)
        lines = [l for l in output(log).splitlines() if "global hotkeys unavailable" in l]
        assert len(lines) == 1, output(log)
        assert "CmdOrCtrl+Shift+M" in lines[0] and "CmdOrCtrl+Shift+Space" in lines[0]
        assert proc.poll() is None


REAL_STACK = all(os.path.exists(p) for p in wayland_session.REAL_PORTAL_PROGRAMS)


@pytest.mark.skipif(not REAL_STACK, reason="xdg-desktop-portal, xdg-desktop-portal-kde and "
                    "kglobalaccel5 are not installed")
def test_real_kde_portal_keys_drive_the_page(service, standin):
    """Debian 12's own portal stack on the private bus: keys pressed on
    kglobalaccel's display reach the page of the client on weston, on a
    first launch, after a portal restart and after a relaunch."""
    standin.configure(autojoin=1, muted=1)
    with WaylandSession(portal="kde") as wayland:
        press = lambda trigger: wayland.keys("keydown", XDOTOOL[trigger])  # noqa: E731
        release = lambda trigger: wayland.keys("keyup", XDOTOOL[trigger])  # noqa: E731
        proc, log = start(service, wayland, "wayland")
        in_call(standin)
        wait_until(lambda: keys_named(wayland), 60.0, "the bound keys in the menu")
        hold_release_toggle(standin, press, release)

        wayland.stop_real_portal()
        wait_until(lambda: "left the session bus" in output(log), 30.0, "the keys to go")
        assert not keys_named(wayland)
        wayland.start_real_portal()
        wait_until(lambda: keys_named(wayland), 60.0, "the keys bound again")
        hold_release_toggle(standin, press, release)

        # The user gives the toggle other keys in the desktop's settings;
        # the relaunch keeps them, and the menu names them.
        wayland.set_kde_shortcut("toggle-mute", KEY_CTRL_ALT_K)
        wayland.end(proc)
        standin.reset()
        standin.configure(autojoin=1, muted=1)
        proc, log = start(service, wayland, "wayland")
        in_call(standin)
        wait_until(lambda: "(Ctrl+Alt+K)" in menu_labels(wayland)[2], 60.0,
                   "the user's keys in the menu after the relaunch")
        hold_release_toggle(standin, press, release, toggle="CTRL+ALT+k")
        # Plasma 5.27 opens its shortcut settings at every BindShortcuts; the
        # binding made at CreateSession needs none.
        assert wayland.settings_opened() == []
        assert "global hotkeys unavailable" not in output(log), output(log)
        assert proc.poll() is None, output(log)


XDOTOOL = {"CTRL+SHIFT+space": "ctrl+shift+space", "CTRL+SHIFT+m": "ctrl+shift+m",
           "CTRL+ALT+k": "ctrl+alt+k"}
# Qt::CTRL | Qt::ALT | Qt::Key_K, as kglobalaccel stores keys.
KEY_CTRL_ALT_K = 0x04000000 | 0x08000000 | 0x4B
