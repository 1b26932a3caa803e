import time, subprocess, os, json
from conftest import wait_until
from Xlib import Xatom

STATE = {"main": {"width": 600, "height": 700, "x": 100, "y": 200, "prev_x": 100, "prev_y": 200,
         "maximized": False, "visible": True, "decorated": True, "fullscreen": False}}

def test_explore(launch, standin, x11, dirs):
    os.makedirs(os.path.dirname(dirs.state_file), exist_ok=True)
    with open(dirs.state_file, "w") as f: json.dump(STATE, f)
    client = launch(["--minimized"])
    window = client.main_window()
    time.sleep(1)
    print("hidden", x11.viewable(window), window.get_geometry())
    launch(["x"]).wait()
    wait_until(lambda: x11.viewable(window))
    time.sleep(0.3)
    print("shown", x11.inner_geometry(window))
