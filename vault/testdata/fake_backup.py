#!/usr/bin/python3
# A stand-in for `zub backup` that keeps real snapshots as plain folder copies,
# for the workspace tests while the real archiver cannot save or restore yet.
#   <repo>/password        the repository password (written by init)
#   <repo>/snapshots/N/    snapshot N, a copy of the saved folder
#   <repo>/calls           one line per call: the subcommand
# A file named by $FAKE_BACKUP_SLEEP_ON ("restore", "list", ...) makes that
# subcommand sleep for $FAKE_BACKUP_SLEEP seconds after reading its input.
import json
import os
import shutil
import sys
import time


def fail(msg, code=1):
    sys.stderr.write("error: " + msg + "\n")
    sys.exit(code)


def main():
    args = sys.argv[1:]
    if not args or args[0] != "backup":
        fail("usage", 2)
    args = args[1:]
    structured = "--json" in args
    args = [a for a in args if a not in ("--json", "--password-stdin")]
    sub, repo = args[0], args[1]
    lines = sys.stdin.buffer.read().decode("utf-8").splitlines()
    password = lines[0] if lines else ""
    if os.environ.get("FAKE_BACKUP_SLEEP_ON") == sub:
        time.sleep(float(os.environ.get("FAKE_BACKUP_SLEEP", "60")))
    os.makedirs(repo, exist_ok=True)
    with open(os.path.join(repo, "calls"), "a") as f:
        f.write(sub + "\n")
    snaps = os.path.join(repo, "snapshots")
    if sub == "init":
        with open(os.path.join(repo, "password"), "w") as f:
            f.write(password)
        os.makedirs(snaps)
        print(json.dumps({"kind": "backup-init", "recovery_key": "rk", "repository": repo}))
        return 0
    with open(os.path.join(repo, "password")) as f:
        if f.read() != password:
            fail("wrong password or recovery key (or not the key for this repository)")
    numbers = sorted(int(n) for n in os.listdir(snaps))
    if sub == "list":
        out = [{"seq": n, "id": "%064x" % n, "time": 0, "host": "h", "source": "s", "skipped": 0,
                "protected": False} for n in numbers]
        print(json.dumps({"kind": "backup-list", "snapshots": out, "verified": None, "last_drill": None,
                          "problems": []}))
        return 0
    if sub == "restore":
        if not numbers:
            fail("no snapshot")
        if os.path.exists(args[3]):
            fail("the destination exists")
        shutil.copytree(os.path.join(snaps, str(numbers[-1])), args[3], symlinks=True)
        print("restored")
        return 0
    if sub == "run":
        n = (numbers[-1] if numbers else 0) + 1
        shutil.copytree(args[2], os.path.join(snaps, str(n)), symlinks=True)
        print(json.dumps({"kind": "backup-run", "snapshot": {"seq": n}}))
        return 0
    fail("unknown subcommand " + sub, 2)


if __name__ == "__main__":
    sys.exit(main())
