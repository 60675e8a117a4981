#!/usr/bin/python3
# launchctl for Linux: the two verbs the backup app uses, carried out with
# systemd user units so that its schedules run here as on macOS.
#
#   launchctl bootstrap gui/UID PLIST   reads the property list and writes
#       LABEL.service (Type=oneshot, ExecStart = ProgramArguments) and
#       LABEL.timer (StartInterval: OnActiveSec/OnUnitActiveSec;
#       StartCalendarInterval: OnCalendar=*-*-* HH:MM:00, Persistent=true) into
#       the user's systemd folder, then reloads the user manager and enables
#       the timer.
#   launchctl bootout gui/UID/LABEL     disables the timer and removes both.
#
# Without a user manager that answers it says so on stderr and exits 1 (and
# leaves no unit behind). SYSTEMCTL names the systemctl program (tests).
import os
import plistlib
import re
import subprocess
import sys

LABEL = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


def fail(message, code=1):
    sys.stderr.write("launchctl: %s\n" % message)
    sys.exit(code)


def unit_dir():
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "systemd", "user")


def systemctl(*args):
    program = os.environ.get("SYSTEMCTL", "systemctl")
    try:
        done = subprocess.run([program, "--user", *args], capture_output=True, text=True, errors="replace")
    except OSError as e:
        return 127, str(e)
    return done.returncode, (done.stderr or done.stdout).strip()


def quote(arg, program=False):
    """One ExecStart argument: double-quoted, with systemd's specifier (and,
    past the program, variable) characters doubled and C escapes for the
    rest."""
    out = []
    for ch in arg:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "%":
            out.append("%%")
        elif ch == "$" and not program:
            out.append("$$")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def check_domain(domain):
    if domain != "gui/%d" % os.getuid():
        fail("only the domain gui/%d of this user is served, not %s" % (os.getuid(), domain))


def bootstrap(domain, plist_path):
    check_domain(domain)
    try:
        with open(plist_path, "rb") as f:
            job = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        fail("cannot read %s: %s" % (plist_path, e))
    label = job.get("Label")
    if not isinstance(label, str) or not LABEL.match(label):
        fail("the label %r cannot name a systemd unit" % (label,))
    args = job.get("ProgramArguments")
    if not isinstance(args, list) or not args or not all(isinstance(a, str) for a in args):
        fail("ProgramArguments must be a list of texts")
    if not args[0].startswith("/"):
        fail("the program must be an absolute path: %s" % args[0])
    # systemd refuses a program path holding a quote or a backslash; env(1)
    # starts it then, as a plain exec (it would read a "=" as an assignment)
    exec_line = " ".join(quote(a, i == 0) for i, a in enumerate(args))
    if any(c in args[0] for c in "\"'\\") or any(ord(c) < 0x20 for c in args[0]):
        if "=" in args[0]:
            fail("systemd cannot start a program at %r" % args[0])
        exec_line = "/usr/bin/env " + " ".join(quote(a) for a in args)
    if isinstance(job.get("StartInterval"), int) and job["StartInterval"] > 0:
        seconds = job["StartInterval"]
        timing = "OnActiveSec=%ds\nOnUnitActiveSec=%ds\n" % (seconds, seconds)
    elif isinstance(job.get("StartCalendarInterval"), dict):
        when = job["StartCalendarInterval"]
        hour, minute = when.get("Hour", 0), when.get("Minute", 0)
        if not (isinstance(hour, int) and 0 <= hour <= 23 and isinstance(minute, int) and 0 <= minute <= 59):
            fail("StartCalendarInterval needs an Hour of 0-23 and a Minute of 0-59")
        timing = "OnCalendar=*-*-* %02d:%02d:00\nPersistent=true\n" % (hour, minute)
    else:
        fail("the job has neither StartInterval nor StartCalendarInterval")

    folder = unit_dir()
    os.makedirs(folder, exist_ok=True)
    service = os.path.join(folder, label + ".service")
    timer = os.path.join(folder, label + ".timer")
    with open(service, "w") as f:
        f.write("[Unit]\nDescription=Backup job %s\n\n[Service]\nType=oneshot\nExecStart=%s\n"
                % (label, exec_line))
    with open(timer, "w") as f:
        f.write("[Unit]\nDescription=Schedule of %s\n\n[Timer]\n%s\n[Install]\nWantedBy=timers.target\n"
                % (label, timing))
    for step in (("daemon-reload",), ("enable", "--now", label + ".timer")):
        code, text = systemctl(*step)
        if code != 0:
            for path in (service, timer):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
            fail("no systemd user manager took the job (systemctl %s: %s)" % (step[0], text or "exit %d" % code))


def bootout(target):
    domain, _, label = target.rpartition("/")
    check_domain(domain)
    if not LABEL.match(label):
        fail("the label %r cannot name a systemd unit" % label)
    folder = unit_dir()
    paths = [os.path.join(folder, label + ext) for ext in (".timer", ".service")]
    if not any(os.path.exists(p) for p in paths):
        fail("no such job: %s" % label, 3)
    systemctl("disable", "--now", label + ".timer")
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    systemctl("daemon-reload")


def main(argv):
    if len(argv) == 3 and argv[0] == "bootstrap":
        bootstrap(argv[1], argv[2])
    elif len(argv) == 2 and argv[0] == "bootout":
        bootout(argv[1])
    else:
        fail("usage: launchctl bootstrap gui/UID PLIST | launchctl bootout gui/UID/LABEL", 64)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
