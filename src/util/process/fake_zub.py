#!/usr/bin/python3
# A scriptable stand-in for a program that tests start as a child (zub, and
# also launchctl, id or systemctl on a test's search path).
#
# It lives as a copy in a folder of its own (testing.h makes one) and keeps
# everything as plain files beside itself, so no byte needs escaping:
#   rules/N/       one folder per rule, tried in order of N; the first that
#                  matches answers the call
#     match        argument words (NUL-separated) that must begin argv[1:];
#                  missing or empty: matches every call
#     times        how often the rule may answer (missing: always)
#     stdout, stderr   bytes to write
#     exit         exit code (default 0)
#     signal       a signal number to end with instead of exiting
#     sleep        seconds to wait before answering (after reading stdin)
#     no_stdin     present: do not read standard input at all
#     used/K       marks of the answers given (for `times`)
#   calls/K/       one folder per call, K counting from 0 in start order
#     argv         argv[0..] NUL-separated, each followed by NUL
#     env          NAME=VALUE entries, each followed by NUL
#     stdin        the bytes read from standard input
#     rule         the number of the rule that answered ("none" otherwise)
#     done         written when the call has answered
# With no matching rule the program says so on stderr and exits with 99.
import os
import signal
import sys
import time

here = os.path.dirname(os.path.realpath(__file__))


def read(path, default=None):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


def claim(folder):
    """Makes the next free numbered subfolder of `folder` and returns it."""
    os.makedirs(folder, exist_ok=True)
    k = 0
    while True:
        path = os.path.join(folder, str(k))
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            k += 1


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    args = [os.fsencode(a) for a in sys.argv[1:]]
    call = claim(os.path.join(here, "calls"))
    write(os.path.join(call, "argv"), b"".join(os.fsencode(a) + b"\0" for a in sys.argv))
    write(os.path.join(call, "env"), b"".join(k + b"=" + v + b"\0" for k, v in os.environb.items()))

    rules_dir = os.path.join(here, "rules")
    names = sorted((int(n) for n in os.listdir(rules_dir)), key=int) if os.path.isdir(rules_dir) else []
    chosen = None
    for n in names:
        rule = os.path.join(rules_dir, str(n))
        words = [w for w in (read(os.path.join(rule, "match"), b"") or b"").split(b"\0") if w]
        if args[: len(words)] != words:
            continue
        times = read(os.path.join(rule, "times"))
        if times is not None:
            used = os.path.join(rule, "used")
            os.makedirs(used, exist_ok=True)
            if len(os.listdir(used)) >= int(times):
                continue
            claim(used)
        chosen = rule
        break

    stdin = b""
    if chosen is None or read(os.path.join(chosen, "no_stdin")) is None:
        try:
            stdin = sys.stdin.buffer.read()
        except OSError:
            pass
    write(os.path.join(call, "stdin"), stdin)
    write(os.path.join(call, "rule"), os.path.basename(chosen).encode() if chosen else b"none")

    if chosen is None:
        sys.stderr.write("fake program: no rule answers %r\n" % sys.argv[1:])
        write(os.path.join(call, "done"), b"")
        return 99
    pause = read(os.path.join(chosen, "sleep"))
    if pause:
        time.sleep(float(pause))
    out = read(os.path.join(chosen, "stdout"), b"")
    err = read(os.path.join(chosen, "stderr"), b"")
    try:
        sys.stdout.buffer.write(out)
        sys.stdout.buffer.flush()
        sys.stderr.buffer.write(err)
        sys.stderr.buffer.flush()
    except BrokenPipeError:
        pass
    write(os.path.join(call, "done"), b"")
    sig = read(os.path.join(chosen, "signal"))
    if sig:
        os.kill(os.getpid(), int(sig))
        time.sleep(5)
    return int(read(os.path.join(chosen, "exit"), b"0"))


if __name__ == "__main__":
    sys.exit(main())
