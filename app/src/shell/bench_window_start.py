#!/usr/bin/python3
"""Benchmark (not a test): start of the desktop window against WebKitGTK's own
MiniBrowser showing the same page from a file, measured in the same run.

    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \\
        /usr/bin/python3 bench_window_start.py APP DIST_DIR [RUNS]

For each program: time from start to the first painted frame of its window
(a screenshot with more than 16 colours; cold = first start in a new HOME,
warm = the median of later starts) and the resident memory of the program and
its WebKit processes two seconds after that frame. Prints one line per figure
and the ratios app / MiniBrowser. MiniBrowser's own toolbar counts as a painted
frame, so its figure is a lower bound for showing the page.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

APP, DIST = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def windows_of(pid):
    r = subprocess.run(["xdotool", "search", "--pid", str(pid), "--onlyvisible", "--name", "."],
                       capture_output=True, text=True)
    return r.stdout.split()


def painted(wid, shot):
    if subprocess.run(["import", "-window", wid, shot], capture_output=True).returncode != 0:
        return False
    r = subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True)
    return r.stdout.strip().isdigit() and int(r.stdout) > 16


def one_start(cmd, env, shot):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - t0 < 30:
            ws = windows_of(p.pid)
            if ws and painted(ws[-1], shot):
                first = time.monotonic() - t0
                time.sleep(2)
                return first, rss_kib(descendants(p.pid))
            time.sleep(0.02)
        raise RuntimeError("no painted frame within 30 s: " + " ".join(cmd))
    finally:
        p.terminate()
        p.wait(timeout=20)


def measure(name, cmd):
    home = tempfile.mkdtemp(prefix="zub-bench-")
    env = dict(os.environ, HOME=home, ZUB_APP_DIR=os.path.join(home, "app"))
    shot = os.path.join(home, "shot.png")
    cold = one_start(cmd, env, shot)
    warm = [one_start(cmd, env, shot) for _ in range(RUNS)]
    w = statistics.median(t for t, _ in warm)
    mem = statistics.median(m for _, m in warm)
    print(f"{name}: first frame cold {cold[0]:.2f} s, warm {w:.2f} s (median of {RUNS}); resident {mem / 1024:.0f} MiB")
    return cold[0], w, mem


app = measure("zub-backup-app", [APP])
peer = measure("MiniBrowser", [MINIBROWSER, "file://" + os.path.join(os.path.abspath(DIST), "index.html")])
print(f"ratio app/MiniBrowser: cold {app[0] / peer[0]:.2f}, warm {app[1] / peer[1]:.2f}, memory {app[2] / peer[2]:.2f}")
print("goal: warm start <= 1.5 s:", "met" if app[1] <= 1.5 else "missed")
