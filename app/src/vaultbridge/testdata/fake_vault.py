#!/usr/bin/python3
# A stand-in zub-vault for the relay session's tests, speaking the control
# protocol's shapes. Its folder is $FAKE_VAULT_DIR:
#   mode        how `connect` behaves: "ok" (default), "slow" (waits 0.2 s before
#               its first line), "fail" (a stopped line, an error line, exit 1),
#               "die" (exits right after the connected line), "code_error"
#               (every new code fails with HTTP 502), "no_code" (connected
#               without a code), "flood" (10 MB on stderr before each
#               new code), "slow_code" (waits 0.3 s before each code)
#   calls       one line per start: the words after --settings S, and the pid
#   live/PID    exists while a `connect` runs
#   violations  a line for each time two `connect` processes were alive at
#               once, or `lock` ran while one was
# Any other command word answers {"message": "<word> done"}.
import json
import os
import sys
import time

DIR = os.environ["FAKE_VAULT_DIR"]


def path(*names):
    return os.path.join(DIR, *names)


def mode():
    try:
        with open(path("mode")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return "ok"


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def others_alive():
    os.makedirs(path("live"), exist_ok=True)
    return [p for p in os.listdir(path("live")) if int(p) != os.getpid() and alive(int(p))]


def violation(text):
    with open(path("violations"), "a") as f:
        f.write(text + "\n")


def main():
    args = sys.argv[1:]
    words = args[args.index("--settings") + 2:] if "--settings" in args else args
    with open(path("calls"), "a") as f:
        f.write(json.dumps({"words": words, "pid": os.getpid()}) + "\n")
    word = words[-1] if words else ""
    if word != "connect":
        if word == "lock" and others_alive():
            violation("lock while a session lived")
        emit({"message": word + " done"})
        return 0

    live = path("live", str(os.getpid()))
    os.makedirs(path("live"), exist_ok=True)
    open(live, "w").close()
    try:
        if others_alive():
            violation("two sessions at once")
        m = mode()
        if m == "slow":
            time.sleep(0.2)
        if m == "fail":
            emit({"event": "stopped", "revoked": False})
            sys.stderr.write("starting\nerror: Could not connect to the public service (refused)\n")
            return 1
        if m == "no_code":
            emit({"event": "connected", "url": "https://relay.test/mcp/1"})
        else:
            emit({"event": "connected", "url": "https://relay.test/mcp/1", "code": "CODE-0"})
        if m == "die":
            return 0
        n = 0
        for line in sys.stdin:
            line = line.strip()
            if line == "stop":
                break
            if line == "new-code":
                n += 1
                if m == "flood":
                    # blocks for good unless the other side drains stderr
                    chunk = "x" * 1023 + "\n"
                    for _ in range(10 * 1024):
                        sys.stderr.write(chunk)
                    sys.stderr.flush()
                if m == "slow_code":
                    time.sleep(0.3)
                if m == "code_error":
                    emit({"event": "error", "message": "the relay refused (HTTP 502)"})
                else:
                    emit({"event": "code", "code": "CODE-%d" % n})
        emit({"event": "stopped", "revoked": True})
        return 0
    finally:
        os.unlink(live)


sys.exit(main())
