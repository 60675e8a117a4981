#!/usr/bin/python3
"""Tests of the real window, status-bar item and exits of zub-backup-app.

    window_test.py CASE APP ARTEFACT_DIR

Run under `dbus-run-session -- xvfb-run -a`: a private session bus and a
virtual display. Every case uses a temporary HOME and data folder, bounds
every wait, and ends the application it started. Exit 0 when the case holds.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CASE, APP, ARTEFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
started = []
homes = []


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok:", what, flush=True)


def run(args, timeout=10, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def wait_for(what, fn, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    raise Failed("timed out waiting for " + what)


def spawn(args, env=None, **kw):
    p = subprocess.Popen(args, env=env, **kw)
    started.append(p)
    return p


def make_env():
    home = tempfile.mkdtemp(prefix="zub-window-home-")
    homes.append(home)
    env = dict(os.environ)
    env.update(HOME=home, ZUB_APP_DIR=os.path.join(home, "app"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    os.makedirs(env["ZUB_APP_DIR"])
    return home, env


def start_app(env, *args):
    log = open(os.path.join(env["HOME"], "app.log"), "w")
    return spawn([APP, *args], env=env, stdout=log, stderr=subprocess.STDOUT)


def main_window():
    """The client window of class com.velmora.zub-backup (GTK's 10 x 10 leader window has another)."""
    r = run(["xdotool", "search", "--class", r"^com\.velmora\.zub-backup$"])
    ids = r.stdout.split()
    return ids[0] if ids else None


def info(wid):
    out = run(["xwininfo", "-id", wid]).stdout
    get = lambda k: re.search(k + r":\s+(\S+)", out).group(1)
    return {"width": int(get("Width")), "height": int(get("Height")), "map": get("Map State")}


def wm_class(wid):
    return run(["xprop", "-id", wid, "WM_CLASS"]).stdout.strip()


def send_delete_window(wid):
    from Xlib import X, display, protocol
    d = display.Display()
    w = d.create_resource_object("window", int(wid))
    ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
                                      data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=0)
    d.flush()
    d.close()


def gdbus(dest, path, method, *args):
    r = run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", *args])
    if r.returncode != 0:
        raise Failed(f"gdbus {method} failed: {r.stderr.strip()}")
    return r.stdout.strip()


def item_property(name, prop):
    return gdbus(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", ITEM_IFACE, prop)


def start_watcher(home):
    log = os.path.join(home, "registrations")
    open(log, "w").close()
    p = spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), log], stdout=subprocess.PIPE, text=True)
    check(p.stdout.readline().strip() == "ready", "the test watcher owns its name")
    return log


def registrations(log):
    with open(log) as f:
        return [line.split() for line in f if line.strip()]


def exit_code(p, timeout=20):
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failed("the application did not end")


def screenshot(wid, name):
    """The window's picture, retried until the page has drawn (many colours)."""
    os.makedirs(ARTEFACTS, exist_ok=True)
    path = os.path.join(ARTEFACTS, name)

    def take():
        if run(["import", "-window", wid, path], timeout=20).returncode != 0:
            return False
        colours = run(["identify", "-format", "%k", path]).stdout.strip()
        return colours.isdigit() and int(colours) > 16

    wait_for("a drawn page", take, timeout=30, step=0.5)
    time.sleep(1.0)  # let the page settle, then keep this picture
    check(take(), "the window shows the drawn page (" + path + ")")


# --- cases -------------------------------------------------------------------

def case_window():
    home, env = make_env()
    # a window manager: the minimum size is a hint that only a manager enforces
    spawn(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the window manager", lambda: "window id" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout)
    app = start_app(env)
    wid = wait_for("window main", main_window)
    wait_for("the window mapped at its size", lambda: info(wid)["map"] == "IsViewable" and info(wid)["width"] == 1040)
    i = info(wid)
    check((i["width"], i["height"]) == (1040, 700), f"opens at 1040 x 700 (got {i['width']} x {i['height']})")
    check(run(["xdotool", "getwindowname", wid]).stdout.strip() == "ZUB Backup", "title ZUB Backup")
    check(wm_class(wid) == 'WM_CLASS(STRING) = "zub-backup-app", "com.velmora.zub-backup"',
          "WM_CLASS names the program and the application id: " + wm_class(wid))
    screenshot(wid, "window.png")
    run(["xdotool", "windowsize", wid, "400", "300"])
    time.sleep(1.0)
    i = info(wid)
    check(i["width"] >= 820 and i["height"] >= 560, f"stays at least 820 x 560 (got {i['width']} x {i['height']})")
    send_delete_window(wid)
    check(exit_code(app) == 0, "a close request without a relay session ends the application with 0")


def case_tray():
    home, env = make_env()
    log = start_watcher(home)
    app = start_app(env)
    regs = wait_for("a registration", lambda: registrations(log))
    name = regs[0][1]
    check(re.fullmatch(r"org\.kde\.StatusNotifierItem-%d-1" % app.pid, name) is not None,
          "the item registers under its own bus name " + name)
    check(item_property(name, "Id") == "(<'main'>,)", "Id main")
    check(item_property(name, "Category") == "(<'ApplicationStatus'>,)", "Category ApplicationStatus")
    check(item_property(name, "Status") == "(<'Active'>,)", "Status Active")
    check(item_property(name, "ItemIsMenu") == "(<false>,)", "ItemIsMenu false")
    check(item_property(name, "Menu") == "(<objectpath '/MenuBar'>,)", "Menu /MenuBar")
    check(item_property(name, "ToolTip") == "(<('', @a(iiay) [], 'ZUB Backup', '')>,)",
          "ToolTip ZUB Backup: " + item_property(name, "ToolTip"))
    pix = item_property(name, "IconPixmap")
    m = re.match(r"\(<\[\(32, 32, (?:\[byte )?(.*?)\]\)\]>,\)$", pix, re.S)
    check(m is not None and len(m.group(1).split(",")) == 4096, "IconPixmap: one 32 x 32 image of 4,096 bytes")
    layout = gdbus(name, "/MenuBar", MENU_IFACE + ".GetLayout", "0", "-1", "[]")
    check("'Open ZUB Backup'" in layout and "'Quit (disconnects your AI)'" in layout, "the menu holds the two labels")
    check(layout.index("Open ZUB Backup") < layout.index("Quit (disconnects"), "open before quit")
    quit_id = re.search(r"\((\d+), \{[^}]*'label': <'Quit", layout).group(1)
    gdbus(name, "/MenuBar", MENU_IFACE + ".Event", quit_id, "clicked", "<''>", "0")
    check(exit_code(app) == 0, "Event clicked on quit ends the application with 0")


def case_minimized():
    home, env = make_env()
    app = start_app(env, "--minimized")
    name = "org.kde.StatusNotifierItem-%d-1" % app.pid

    def item_up():
        try:
            return item_property(name, "Id") == "(<'main'>,)"
        except Failed:
            return False

    wait_for("the status-bar item", item_up)
    time.sleep(1.5)
    check(app.poll() is None, "runs without a watcher")
    check(main_window() is None, "--minimized: window main is created hidden, never mapped")
    log = start_watcher(home)
    regs = wait_for("a registration after the watcher appeared", lambda: registrations(log))
    check(regs[0][1] == name, "the item registers when a watcher appears later")
    gdbus(name, "/StatusNotifierItem", ITEM_IFACE + ".Activate", "0", "0")
    wid = wait_for("window main", main_window)
    wait_for("the window mapped", lambda: info(wid)["map"] == "IsViewable")
    check(True, "Activate shows the hidden window")
    app.send_signal(signal.SIGTERM)
    check(exit_code(app) == 0, "SIGTERM takes the way out of quit: exit 0")


def case_no_display():
    home, env = make_env()
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    r = run([APP], env=env, timeout=30)
    check(r.returncode == 101, f"no display: exit 101 (got {r.returncode})")
    check("error while building ZUB Backup" in r.stderr, "no display: the message " + r.stderr.strip())
    r = run([APP, "--minimized", "--run-plan", "nosuchplan"], env=env, timeout=30)
    check(r.returncode == 2 and "display" not in r.stderr, "--run-plan with --minimized stays headless")


CASES = {"window": case_window, "tray": case_tray, "minimized": case_minimized, "no_display": case_no_display}

if __name__ == "__main__":
    signal.alarm(100)  # a hung case ends here, not at CTest's timeout
    code = 0
    try:
        CASES[CASE]()
        print(f"{CASE}: all checks hold")
    except Failed as e:
        print("FAILED:", e, flush=True)
        code = 1
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.kill()
                p.wait()
        for h in homes:
            if code and os.path.exists(os.path.join(h, "app.log")):
                print("application output:\n" + open(os.path.join(h, "app.log")).read())
            shutil.rmtree(h, ignore_errors=True)
    sys.exit(code)
