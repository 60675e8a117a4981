#!/usr/bin/python3
"""Drives one zub process on a real pseudo-terminal.

usage: pty_session.py STEPS_JSON ZUB ARG...

STEPS_JSON is a list of steps, run in order:
  {"expect": TEXT}     read the terminal until TEXT has appeared (10 s at most)
  {"send": TEXT}       type TEXT
  {"echo": BOOL}       record whether the terminal echoes now (in "echo_seen")
  {"signal": "INT"}    send SIGINT (or TERM) to the process
Standard input, output and error of the process are the terminal; this script
keeps its own descriptor of the terminal open, so its settings can still be
read after the process has ended. Prints one JSON object: "status" (exit code,
or -signal), "output" (all the terminal showed), "echo_seen" (list of the
"echo" steps' findings), "echo_after" (whether the terminal echoes at the end).
"""
import json
import os
import select
import signal
import subprocess
import sys
import termios
import time


def echoes(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    steps = json.loads(sys.argv[1])
    argv = sys.argv[2:]
    master, slave = os.openpty()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZUB_PASSWORD")
           and k not in ("ZUB_NEW_PASSWORD", "ZUB_RECOVERY_KEY")}
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                            start_new_session=True)
    output = b""
    echo_seen = []

    def pump(deadline):
        nonlocal output
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if not ready:
                return
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            output += chunk

    failed = None
    for step in steps:
        if "expect" in step:
            want = step["expect"].encode()
            deadline = time.monotonic() + 10
            while want not in output and time.monotonic() < deadline:
                pump(time.monotonic() + 0.2)
                if proc.poll() is not None:
                    pump(time.monotonic() + 0.2)
                    break
            if want not in output:
                failed = "never saw " + step["expect"]
                break
        elif "send" in step:
            os.write(master, step["send"].encode())
            # give the line discipline a moment, so echo (if on) shows up
            time.sleep(0.2)
            pump(time.monotonic() + 0.3)
        elif "echo" in step:
            echo_seen.append(echoes(slave))
        elif "signal" in step:
            proc.send_signal(getattr(signal, "SIG" + step["signal"]))
    try:
        status = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
        failed = failed or "timed out"
    pump(time.monotonic() + 0.3)
    result = {
        "status": status,
        "output": output.decode("utf-8", "replace"),
        "echo_seen": echo_seen,
        "echo_after": echoes(slave),
        "failed": failed,
    }
    print(json.dumps(result))


main()
