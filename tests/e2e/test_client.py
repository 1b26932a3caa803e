"""The client end to end: start-up, window, lifecycle, navigation, offline page."""

from conftest import wait_until


def test_visible_start_has_the_default_size_centred(launch, standin, x11):
    client = launch()
    standin.wait_for_event(lambda e: e["type"] == "load" and e["path"].startswith("/voice"))
    window = client.main_window()
    wait_until(lambda: x11.viewable(window), what="the window to be shown")
    x, y, w, h = x11.inner_geometry(window)
    assert (w, h) == (460, 780)
