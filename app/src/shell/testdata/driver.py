"""What the window drivers share: checks that say what held, waits that are
always bounded, a list of every process started so the driver can end them,
and the private keychain.

A driver sets RUN_TIMEOUT, WAIT_TIMEOUT and WAIT_STEP to its own defaults.
"""
import subprocess
import time

RUN_TIMEOUT = 10
WAIT_TIMEOUT = 20.0
WAIT_STEP = 0.1
started = []


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok:", what, flush=True)


def run(args, timeout=None, **kw):
    return subprocess.run(args, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT if timeout is None else timeout, **kw)


def wait_for(what, fn, timeout=None, step=None):
    end = time.monotonic() + (WAIT_TIMEOUT if timeout is None else timeout)
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(WAIT_STEP if step is None else step)
    raise Failed("timed out waiting for " + what)


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    started.append(p)
    return p


def unlock_keychain(env):
    """Unlocks gnome-keyring on the private bus and takes its variables into env."""
    daemon_env = {k: v for k, v in env.items() if k not in ("DISPLAY", "XDG_RUNTIME_DIR")}
    r = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="keyring password",
                       text=True, env=daemon_env, capture_output=True, timeout=20)
    check(r.returncode == 0, "gnome-keyring unlocked in the private session")
    for line in r.stdout.splitlines():
        k, _, v = line.partition("=")
        if k:
            env[k] = v
