#!/usr/bin/python3
"""End to end in the real window: the real page in the real shell, the real
archiver, vault helper and keychain, and the test relay service.

    e2e_test.py E2E_APP ARTEFACT_DIR ZUB ZUB_VAULT NODE RELAY_JS

E2E_APP is zub-backup-app-e2e: the shipped shell and page plus e2e_page.js,
which clicks through the page and reports its steps as page titles. Run under
`dbus-run-session -- xvfb-run -a`. Every wait is bounded; everything started
is ended. Exit 0 when every check holds.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # nothing written beside the sources
import driver  # noqa: E402
from driver import Failed, check, run, spawn, started, unlock_keychain, wait_for

driver.RUN_TIMEOUT, driver.WAIT_TIMEOUT, driver.WAIT_STEP = 20, 30.0, 0.2
HERE = os.path.dirname(os.path.abspath(__file__))
APP, ARTEFACTS, ZUB, ZUB_VAULT, NODE, RELAY = sys.argv[1:7]
MENU_IFACE = "com.canonical.dbusmenu"
FILES = {"a.txt": "first file\n", "b.txt": "second file\n", "sub/c.txt": "third, in a folder\n"}
LAUNCHCTL = '#!/bin/sh\necho "$*" >> "$HOME/launchctl.log"\nexit 0\n'


def make_home():
    home = tempfile.mkdtemp(prefix="zub-e2e-home-")
    env = dict(os.environ)
    env.update(HOME=home, ZUB_APP_DIR=os.path.join(home, "app"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               ZUB_BIN=ZUB, ZUB_VAULT_BIN=ZUB_VAULT)
    os.makedirs(env["ZUB_APP_DIR"])
    bindir = os.path.join(home, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "launchctl"), "w") as f:
        f.write(LAUNCHCTL)
    os.chmod(os.path.join(bindir, "launchctl"), 0o755)
    env["PATH"] = bindir + ":" + env["PATH"]
    for name, body in FILES.items():
        path = os.path.join(home, "Projects", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(body)
    return home, env


class Relay:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zub-e2e-relay-")
        self.proc = spawn([NODE, RELAY, self.folder], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        f = lambda n: os.path.join(self.folder, n)
        wait_for("the test relay", lambda: os.path.exists(f("port")) and os.path.exists(f("control")), 20)
        time.sleep(0.2)
        self.origin = "https://127.0.0.1:" + open(f("port")).read().strip()
        self.control_port = open(f("control")).read().strip()
        self.ca = f("ca.pem")

    def control(self, what, args=None, timeout=40):
        data = None if args is None else json.dumps(args).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}/{what}", data=data,
                                     method="GET" if data is None else "POST")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def requests(self):
        path = os.path.join(self.folder, "requests")
        return [json.loads(l) for l in open(path) if l.strip()] if os.path.exists(path) else []


def titles(log):
    with open(log, errors="replace") as f:
        return [l[len("PAGE-TITLE "):].rstrip("\n") for l in f if l.startswith("PAGE-TITLE ")]


def wait_step(log, name, timeout=120):
    def seen():
        ts = titles(log)
        for t in ts:
            if t.startswith("E2E-FAILED"):
                raise Failed("the page script: " + t)
        hits = [t for t in ts if re.match(r"E2E \d+ " + re.escape(name) + r"\b", t)]
        return hits[-1] if hits else None
    t = wait_for("page step " + name, seen, timeout)
    print("page:", t, flush=True)
    return t[t.index(name) + len(name):].strip()


def main_window():
    ids = run(["xdotool", "search", "--class", r"^com\.velmora\.zub-backup$"]).stdout.split()
    return ids[-1] if ids else None


def go_on(wid, log):
    """The trusted click that lets the page script go on (it keeps it from the
    page), again until the script reports anything new."""
    before = len(titles(log))
    for _ in range(20):
        run(["xdotool", "mousemove", "--window", wid, "520", "20", "click", "1"])
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            if len(titles(log)) > before:
                return
            time.sleep(0.1)
    raise Failed("the page script did not go on after a click")


def screenshot(name):
    os.makedirs(ARTEFACTS, exist_ok=True)
    path = os.path.join(ARTEFACTS, name)
    time.sleep(0.8)  # the page's last paint
    r = run(["import", "-window", "root", path], timeout=30)
    check(r.returncode == 0 and os.path.getsize(path) > 0, "screenshot " + path)


def ask(relay, n, method, args):
    rid = f"e2e{n}"
    answer = relay.control("send", {"text": json.dumps({"id": rid, "method": method, "args": args}), "wait": 30000})
    if not answer.get("sent") or not answer.get("reply"):
        raise Failed(f"{method}: no answer through the channel: {answer}")
    reply = json.loads(answer["reply"])
    if reply.get("id") != rid or "result" not in reply:
        raise Failed(f"{method}: {answer['reply']}")
    return reply["result"]


def relay_work(relay):
    saved = ask(relay, 0, "save", {"conversation": {
        "title": "Kitchen", "source": "claude", "coverage": "provided_messages",
        "messages": [{"role": "user", "content": "How long do I knead sourdough?"},
                     {"role": "assistant", "content": "About ten minutes."}]}})
    check(saved.get("encrypted") is True, "the relay saved a conversation, encrypted")
    found = ask(relay, 1, "search", {"query": "sourdough"})
    check(found.get("total") == 1, f"the relay's search finds it (total {found.get('total')})")
    data = bytearray(bytes.fromhex("89504e470d0a1a0a0000000d49484452")) + bytes(range(256)) * 4000
    piece = 786432
    ask(relay, 2, "file_begin", {"upload_id": "upload-e2e-window", "size": len(data), "mime": "image/png",
                                 "name": "picture.png"})
    n = 3
    for at in range(0, len(data), piece):
        ask(relay, n, "file_chunk", {"upload_id": "upload-e2e-window",
                                     "data": base64.b64encode(data[at:at + piece]).decode()})
        n += 1
    sha = hashlib.sha256(data).hexdigest()
    end = ask(relay, n, "file_end", {"upload_id": "upload-e2e-window", "size": len(data), "sha256": sha})
    check(end.get("sha256") == sha, f"a PNG of {len(data)} bytes uploaded in {n - 3} pieces, its sha256 matches")


def main():
    home, env = make_home()
    relay = Relay()
    env["SSL_CERT_FILE"] = relay.ca
    unlock_keychain(env)
    config = {"source": os.path.join(home, "Projects"), "name": "Projects", "repository": os.path.join(home, "repo"),
              "planPassword": "correct horse battery", "vaultPassword": "vault pässword 1", "relay": relay.origin}
    script = os.path.join(home, "e2e_page.js")
    with open(os.path.join(HERE, "e2e_page.js")) as f:
        source = f.read().replace("__E2E__", json.dumps(config), 1)
    with open(script, "w") as f:
        f.write(source)
    log = os.path.join(home, "app.log")
    watcher_log = os.path.join(home, "registrations")
    open(watcher_log, "w").close()
    w = spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), watcher_log], stdout=subprocess.PIPE,
              text=True)
    check(w.stdout.readline().strip() == "ready", "the test watcher owns its name")
    app = spawn([APP, "--e2e-script", script], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    try:
        item = wait_for("the status-bar item", lambda: [l.split() for l in open(watcher_log) if l.strip()])[0][1]
        ran = wait_step(log, "plan-run", 150)
        check(ran.startswith("Saved") and "3 files" in ran, "the plan over a real folder ran: " + ran)
        repo = os.path.join(home, "repo")
        listed = run([ZUB, "backup", "list", repo, "--json", "--password-stdin"], input="correct horse battery\n",
                     env=env, timeout=60)
        check(listed.returncode == 0 and '"seq"' in listed.stdout,
              "the repository holds snapshot 1: " + listed.stdout[:200] + listed.stderr[:200])
        wid = wait_for("window main", main_window)
        go_on(wid, log)

        wait_step(log, "ai-step1")
        screenshot("e2e-ai-step1.png")
        go_on(wid, log)

        code, _, vault_before = wait_step(log, "ai-step2-connected", 120).partition(" | ")
        check(re.fullmatch(r"\d{3}-\d{3}", code) is not None, "step 2 shows a pairing code " + code)
        check(relay.control("state")["connected"] is True, "the relay sees the channel open")
        screenshot("e2e-ai-step2-connected.png")
        relay_work(relay)
        go_on(wid, log)

        shown = wait_step(log, "ai-reopened", 90)
        check(re.match(r"Saved files: 1\b", shown) is not None, "the reopened AI screen: " + shown)
        check(re.search(r"Vault: Vault ready · \d+ snapshots?$", shown) is not None, "the vault line: " + shown)
        check(not shown.endswith(vault_before), f"the save made a snapshot (before: {vault_before})")
        go_on(wid, log)

        wait_step(log, "home")
        screenshot("e2e-home.png")

        layout = run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/MenuBar", "--method",
                      MENU_IFACE + ".GetLayout", "--", "0", "-1", "[]"]).stdout
        quit_id = re.search(r"\((\d+), \{[^}]*'label': <'Quit", layout).group(1)
        r = run(["gdbus", "call", "--session", "--dest", item, "--object-path", "/MenuBar", "--method",
                 MENU_IFACE + ".Event", "--", quit_id, "clicked", "<''>", "0"])
        check(r.returncode == 0, "Event clicked on quit " + r.stderr)
        check(app.wait(timeout=30) == 0, "quit from the tray menu ends the application with 0")
        check(any(q["method"] == "POST" and q["path"].endswith("/revoke") for q in relay.requests()),
              "the relay saw the revoke (the vault helper got stop)")
        check(relay.control("state")["connected"] is False, "the channel is closed")
    except Exception:
        print("page titles:", titles(log))
        print("application output:\n" + open(log, errors="replace").read()[-6000:])
        raise
    finally:
        relay.proc.stdin.close()
        shutil.rmtree(relay.folder, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    signal.alarm(170)
    code = 0
    try:
        main()
        print("end to end: all checks hold")
    except (Failed, subprocess.TimeoutExpired) as e:
        print("FAILED:", e, flush=True)
        code = 1
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.kill()
                p.wait()
    sys.exit(code)
