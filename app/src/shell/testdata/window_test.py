#!/usr/bin/python3
"""Tests of the real window, status-bar item and exits of zub-backup-app.

    window_test.py CASE APP ARTEFACT_DIR PROBE_APP

PROBE_APP is the same shell with the probe page (probe_page/) embedded and the
page's console on standard output.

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

sys.dont_write_bytecode = True  # nothing written beside the sources
import driver  # noqa: E402
from driver import Failed, check, run, spawn, started, unlock_keychain, wait_for

driver.RUN_TIMEOUT, driver.WAIT_TIMEOUT, driver.WAIT_STEP = 10, 20.0, 0.1
HERE = os.path.dirname(os.path.abspath(__file__))
CASE, APP, ARTEFACTS, PROBE_APP = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
PEER_PORT = 47113  # fixed in probe_page/probe.js
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
homes = []


def make_env():
    home = tempfile.mkdtemp(prefix="zub-window-home-")
    homes.append(home)
    env = dict(os.environ)
    env.update(HOME=home, ZUB_APP_DIR=os.path.join(home, "app"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    os.makedirs(env["ZUB_APP_DIR"])
    env["ZUB_VAULT_BIN"] = os.path.join(home, "no-vault-helper")  # cases that need one put it here
    return home, env


def start_app(env, *args, program=None):
    log = open(os.path.join(env["HOME"], "app.log"), "w")
    return spawn([program or APP, *args], env=env, stdout=log, stderr=subprocess.STDOUT)


def start_probe_app(env):
    return start_app(env, program=PROBE_APP)


def probes(env):
    """The probe page's reports so far: {name: [values]}."""
    import json
    found = {}
    with open(os.path.join(env["HOME"], "app.log"), errors="replace") as f:
        for line in f:
            if line.startswith("PAGE-TITLE PROBE "):
                found = json.loads(line[len("PAGE-TITLE PROBE "):])
    return found


def fake_xdg_open(env):
    """A recording xdg-open first on the search path."""
    bindir = os.path.join(env["HOME"], "fakebin")
    os.makedirs(bindir)
    log = os.path.join(env["HOME"], "xdg-open.log")
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\n')
    os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
    env["PATH"] = bindir + ":" + env["PATH"]
    return log


def loopback_peer():
    """An HTTP server on 127.0.0.1 that records every request it gets."""
    import http.server
    import threading
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.path)
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(b"window.__peer = 1;")

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", PEER_PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return seen


def main_window():
    """The client window of class com.velmora.zub-backup (GTK's 10 x 10 leader
    window has another); the last made when there are several."""
    r = run(["xdotool", "search", "--class", r"^com\.velmora\.zub-backup$"])
    ids = r.stdout.split()
    return ids[-1] if ids else None


def info(wid):
    out = run(["xwininfo", "-id", wid]).stdout

    def get(k):
        m = re.search(k + r":\s+(\S+)", out)
        return m.group(1) if m else "0"

    return {"width": int(get("Width")), "height": int(get("Height")), "map": get("Map State")}


def mapped_window(width=None):
    """Window main once it is mapped (looked up afresh: the toplevel's X window
    may be made again while the web view sets up)."""
    def ready():
        wid = main_window()
        if not wid:
            return None
        i = info(wid)
        return wid if i["map"] == "IsViewable" and (width is None or i["width"] == width) else None
    return wait_for("window main mapped", ready)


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
    wid = mapped_window(width=1040)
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
    for _ in range(15):
        send_delete_window(main_window() or wid)
        try:
            app.wait(timeout=1.0)
            break
        except subprocess.TimeoutExpired:
            pass  # an early request may reach a window GTK made anew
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
    mapped_window()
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


def case_probes():
    home, env = make_env()
    opened = fake_xdg_open(env)
    seen = loopback_peer()
    app = start_probe_app(env)
    wait_for("the probe page", lambda: "ready" in probes(env))
    wid = mapped_window()
    for _ in range(2):
        run(["xdotool", "mousemove", "--window", wid, "300", "300", "click", "1"])
        time.sleep(0.7)
    wait_for("the probes to end", lambda: "still-here" in probes(env), timeout=15)
    time.sleep(0.5)
    p = probes(env)
    print("probe reports:", p)
    check(p.get("bridge") == ["invoke,listen,open"], "the page sees invoke, listen and open only")
    check(p.get("inline-style") == ["applied"], "an inline style applies")
    check(p.get("inline-script") == ["blocked"], "an inline script does not run")
    check(p.get("script") == ["blocked"], "a cross-origin script is blocked")
    check(p.get("fetch") == ["refused"], "a cross-origin fetch is refused")
    check(p.get("image") == ["blocked"], "a cross-origin image is blocked")
    check(p.get("unknown-command") == ["refused:unknown command no_such_command"], "an unknown command is refused")
    check(p.get("shell-command") == ["refused:unknown command sh -c id"], "a shell-style command is refused")
    check(p.get("get-state") == ["plans:0"], "get_state answers through the bridge")
    check(p.get("still-here") == ["zub://localhost/index.html"], "a navigation to http://127.0.0.1 is blocked")
    check(p.get("click") == ["1", "2"], "both clicks reached the page")
    check(seen == [], f"the loopback server saw no request (got {seen})")
    wait_for("xdg-open", lambda: os.path.exists(opened), timeout=5)
    time.sleep(0.5)
    with open(opened) as f:
        check(f.read().splitlines() == ["https://claude.ai/settings/connectors"],
              "only the fixed address reaches xdg-open; another window.open is dropped")
    app.send_signal(signal.SIGTERM)
    check(exit_code(app) == 0, "exit 0")


def plan_password_in_keychain(env, plan_id):
    """An unlocked gnome-keyring on the private bus holding the plan's password."""
    unlock_keychain(env)
    r = subprocess.run(["secret-tool", "store", "--label", "plan", "service", "zub-backup", "account", plan_id],
                       input="correct horse battery", text=True, env=env, capture_output=True, timeout=20)
    check(r.returncode == 0, "the plan's password is in the keychain " + r.stderr)


def write_plan(env, plan_id, source, repo):
    with open(os.path.join(env["ZUB_APP_DIR"], "plans.json"), "w") as f:
        f.write('[{"id":"%s","name":"Docs","source":"%s","repository":"%s","schedule":{"kind":"manual"},'
                '"keep":{"last":1,"daily":1,"weekly":1,"monthly":1},"paused":false,"created":1700000000}]'
                % (plan_id, source, repo))


def case_run_finished():
    home, env = make_env()
    plan_password_in_keychain(env, "pdone1")
    fake = os.path.join(home, "zub")
    snapshot = ('{"bytes":100,"files":3,"kind":"backup-run","new_bytes":50,"skipped":0,'
                '"snapshot":{"host":"h","id":"%s","seq":1,"skipped":0,"source":"/s","time":1700000000}}' % ("a" * 64))
    with open(fake, "w") as f:
        f.write(f"""#!/bin/sh
cat > /dev/null
case "$2" in run) echo '{snapshot}' ;; esac
exit 0
""")
    os.chmod(fake, 0o755)
    env["ZUB_BIN"] = fake
    write_plan(env, "pdone1", home, os.path.join(home, "repo"))
    app = start_probe_app(env)
    wait_for("run-finished", lambda: probes(env).get("run-finished") is not None, timeout=30)
    check(probes(env)["run-finished"] == ["pdone1"], "run-finished reaches the page's listener with the plan id")
    app.send_signal(signal.SIGTERM)
    check(exit_code(app) == 0, "exit 0")


def case_quit_during_run():
    home, env = make_env()
    plan_password_in_keychain(env, "pquit1")
    repo = os.path.join(home, "repo")
    os.makedirs(os.path.join(repo, "locks"))
    calls = os.path.join(home, "zub.log")
    # an archiver that holds its writer lock until SIGTERM, then deletes it
    fake = os.path.join(home, "zub")
    with open(fake, "w") as f:
        f.write(f"""#!/bin/sh
echo "start $*" >> "{calls}"
echo "pid $$" > "{repo}/locks/writer"
trap 'rm -f "{repo}/locks/writer"; echo term >> "{calls}"; exit 143' TERM
while :; do sleep 0.1; done
""")
    os.chmod(fake, 0o755)
    env["ZUB_BIN"] = fake
    write_plan(env, "pquit1", home, repo)
    app = start_probe_app(env)
    name = "org.kde.StatusNotifierItem-%d-1" % app.pid
    wait_for("the page's run_now", lambda: probes(env).get("run-now") is not None, timeout=30)
    check(probes(env)["run-now"] == ["started"], "the page started a run: " + str(probes(env)))
    wait_for("zub backup run", lambda: os.path.exists(calls) and "start backup run" in open(calls).read())
    check(os.path.exists(os.path.join(repo, "locks/writer")), "the archiver holds its lock")
    layout = gdbus(name, "/MenuBar", MENU_IFACE + ".GetLayout", "0", "-1", "[]")
    quit_id = re.search(r"\((\d+), \{[^}]*'label': <'Quit", layout).group(1)
    t0 = time.monotonic()
    gdbus(name, "/MenuBar", MENU_IFACE + ".Event", quit_id, "clicked", "<''>", "0")
    check(exit_code(app, timeout=15) == 0, "quit during a run ends the application with 0")
    check(time.monotonic() - t0 < 11, "within the 10 s wait")
    check(open(calls).read().splitlines()[-1] == "term", "zub got SIGTERM")
    check(not os.path.exists(os.path.join(repo, "locks/writer")), "no locks/writer is left")
    history = os.path.join(env["ZUB_APP_DIR"], "history")
    records = [f for _, _, fs in os.walk(history) for f in fs]
    check(records == [], f"no record is made for the cut run (found {records})")


def case_live_session():
    home, env = make_env()
    stops = os.path.join(home, "vault-input")
    # a vault helper whose `connect` reports a live session at once and ends
    # on "stop"
    with open(env["ZUB_VAULT_BIN"], "w") as f:
        f.write(f"""#!/bin/sh
case "$*" in *connect*) ;; *) echo '{{}}'; exit 0 ;; esac
echo '{{"event":"connected","url":"https://relay.test/c/1","code":"123456"}}'
while read -r line; do
  echo "$line" >> "{stops}"
  if [ "$line" = stop ]; then echo '{{"event":"stopped","revoked":false}}'; exit 0; fi
done
""")
    os.chmod(env["ZUB_VAULT_BIN"], 0o755)
    log = start_watcher(home)
    app = start_app(env, program=PROBE_APP)
    name = wait_for("a registration", lambda: registrations(log))[0][1]
    wait_for("relay_start", lambda: probes(env).get("relay-start") is not None, timeout=30)
    check(probes(env)["relay-start"] == ["connected"], "the page started a relay session")
    connected = "(<('', @a(iiay) [], 'ZUB Backup \u00b7 AI connected', '')>,)"
    wait_for("the connected tooltip", lambda: item_property(name, "ToolTip") == connected, timeout=10)
    check(len("ZUB Backup \u00b7 AI connected".encode()) == 26, "tooltip ZUB Backup \u00b7 AI connected (26 bytes)")
    mapped_window()

    def close_request_hides():
        wid = main_window()
        if wid and info(wid)["map"] == "IsUnMapped":
            return True
        if wid:
            send_delete_window(wid)  # again: an early request may reach a window GTK made anew
        return False

    wait_for("the window hidden", close_request_hides, timeout=15, step=1.0)
    time.sleep(1.0)
    check(app.poll() is None, "a close request with a live session only hides the window")
    check(item_property(name, "ToolTip") == connected, "the tooltip stays as it was")
    layout = gdbus(name, "/MenuBar", MENU_IFACE + ".GetLayout", "0", "-1", "[]")
    quit_id = re.search(r"\((\d+), \{[^}]*'label': <'Quit", layout).group(1)
    gdbus(name, "/MenuBar", MENU_IFACE + ".Event", quit_id, "clicked", "<''>", "0")
    check(exit_code(app) == 0, "quit with a live session ends with 0")
    check(os.path.exists(stops) and open(stops).read().splitlines() == ["stop"], "the vault helper received stop")


CASES = {"live_session": case_live_session, "run_finished": case_run_finished, "probes": case_probes, "quit_during_run": case_quit_during_run, "window": case_window, "tray": case_tray, "minimized": case_minimized, "no_display": case_no_display}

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
