#!/usr/bin/python3
"""cmake --install of the build into a temporary prefix, then the layout:
    install_test.py BUILD_DIR
The programs in one folder (each finds the next beside itself), the launchctl
stand-in in <prefix>/bin, the desktop entry, the icons in the hicolor theme."""
import os
import subprocess
import sys
import tempfile


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)
    print("ok:", what)


build = sys.argv[1]
with tempfile.TemporaryDirectory(prefix="zub-install-") as prefix:
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "cmake --install succeeds " + r.stderr[-500:])
    bindir = os.path.join(prefix, "bin")
    for program in ("zub-backup-app", "zub", "zub-vault", "zub-vault-pdf-text", "launchctl"):
        path = os.path.join(bindir, program)
        check(os.path.isfile(path) and os.access(path, os.X_OK), f"bin/{program} is an installed program")
    for size in (32, 128, 256):
        icon = os.path.join(prefix, f"share/icons/hicolor/{size}x{size}/apps/zub-backup.png")
        r = subprocess.run(["identify", "-format", "%m %w %h %A", icon], capture_output=True, text=True, timeout=30)
        check(r.stdout.split()[:3] == ["PNG", str(size), str(size)], f"{size} x {size} PNG icon in the hicolor theme")
    with open(os.path.join(prefix, "share/applications/zub-backup.desktop")) as f:
        entry = dict(line.strip().split("=", 1) for line in f if "=" in line)
    check(entry.get("Exec") == "zub-backup-app" and entry.get("Icon") == "zub-backup" and entry.get("Name") == "ZUB Backup",
          "zub-backup.desktop starts the program with its icon")
    check(entry.get("StartupWMClass") == "com.velmora.zub-backup", "the entry names the window's class")
    # the installed program keeps its headless road
    home = os.path.join(prefix, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, ZUB_APP_DIR=os.path.join(home, "app"))
    r = subprocess.run([os.path.join(bindir, "zub-backup-app"), "--run-plan", "nosuch"], env=env,
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 2, "the installed program runs headless (--run-plan of an unknown plan: 2)")
    r = subprocess.run([os.path.join(bindir, "zub"), "--version"], capture_output=True, text=True, timeout=30)
    check(r.returncode in (0, 2), "the installed archiver starts")
print("install layout: all checks hold")
