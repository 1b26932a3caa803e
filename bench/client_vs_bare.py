#!/usr/bin/python3
"""The client's own cost, measured against a bare QtWebEngine window that
loads the same stand-in page: start-up time, memory and idle CPU, run side by
side in one private desktop. Prints figures; asserts nothing.

    cmake --preset bench && cmake --build --preset bench
    bench/client_vs_bare.py [--rounds N] [--build build/bench]

Figures, per program, medians over the rounds:
  start  launch -> the meeting page's load event (posted by the page to the
         stand-in, stamped with the stand-in's clock on this machine)
  pss    proportional set size of the whole process tree once loaded (MiB)
  idle   CPU time used by the tree over 10 s of idling (ms)
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import desktop_session  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """pid and all its descendants that are alive now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def measure(desktop, argv, settle=3.0, idle=10.0):
    standin = desktop.standin
    standin.reset()
    scratch = tempfile.mkdtemp(prefix="k7m-bench-")
    env = desktop.env
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                 "XDG_RUNTIME_DIR"):
        env[name] = os.path.join(scratch, name.lower())
        os.makedirs(env[name], mode=0o700)
    started = time.time()
    proc = desktop.spawn(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        load = standin.wait_for_event(
            lambda e: e["type"] == "load" and e["path"].startswith("/voice"), timeout=60)
        start_ms = (load["time"] - started) * 1000
        time.sleep(settle)
        pids = tree(proc.pid)
        pss = pss_kib(pids) / 1024
        before = cpu_ticks(pids)
        time.sleep(idle)
        idle_ms = (cpu_ticks(tree(proc.pid)) - before) * 1000 / TICK
        return start_ms, pss, idle_ms
    finally:
        desktop_session._end_process_group(proc)
        subprocess.run(["rm", "-rf", scratch], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    args = parser.parse_args()
    client = os.path.join(args.build, "k7m-voice")
    bare = os.path.join(args.build, "bench", "bare_webview")
    for path in (client, bare):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s: build the bench preset first" % path)

    with desktop_session.DesktopSession() as desktop:
        url = "https://%s/voice/" % desktop.service_host
        results = {"client": [], "bare": []}
        for _ in range(args.rounds):
            # Alternate, so drift in the machine's load hits both alike.
            results["client"].append(measure(desktop, [client]))
            results["bare"].append(measure(desktop, [bare, url]))

    med = {name: [statistics.median(r[i] for r in rows) for i in range(3)]
           for name, rows in results.items()}
    worst = {name: [max(r[i] for r in rows) for i in range(3)] for name, rows in results.items()}
    print("%d rounds; medians (max)" % args.rounds)
    print("%-8s %18s %18s %18s" % ("", "start ms", "PSS MiB", "idle CPU ms/10s"))
    for name in ("client", "bare"):
        print("%-8s %18s %18s %18s" % (name, *("%.0f (%.0f)" % (m, w)
                                               for m, w in zip(med[name], worst[name]))))
    ratios = ["%.2f" % (c / b) if b else "n/a" for c, b in zip(med["client"], med["bare"])]
    print("%-8s %18s %18s %18s" % ("ratio", *ratios))


if __name__ == "__main__":
    desktop_session.install_signal_handlers()
    main()
