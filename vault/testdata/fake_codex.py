#!/usr/bin/python3
# A stand-in for the Codex command line, as far as the vault helper uses it:
#   codex mcp add zub-vault -- <command> <args...>   registers the server
#   codex mcp get zub-vault --json                   prints the registration
# State lives under $HOME/.fake-codex:
#   registration.json  what `mcp add` stored (tests may write it themselves)
#   mode               one word scripting the next runs: "exit1" fails every
#                      run, "hang" sleeps 40 s, "garbage" prints non-JSON for
#                      `get`, "add-other" stores another repo on `add`,
#                      "add-disabled" stores a disabled registration
#   calls              one JSON line per run: its arguments
import json
import os
import sys
import time

STATE = os.path.join(os.environ.get("HOME", "/nonexistent"), ".fake-codex")


def read(name):
    try:
        with open(os.path.join(STATE, name)) as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    args = sys.argv[1:]
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, "calls"), "a") as f:
        f.write(json.dumps(args) + "\n")
    mode = read("mode")
    if mode == "hang":
        time.sleep(40)
    if mode == "exit1":
        print("Error: scripted failure", file=sys.stderr)
        return 1
    if args[:3] == ["mcp", "add", "zub-vault"] and len(args) > 4 and args[3] == "--":
        command, rest = args[4], args[5:]
        if mode == "add-other" and "--repo" in rest:
            rest[rest.index("--repo") + 1] = "/somewhere/else"
        entry = {"name": "zub-vault", "enabled": mode != "add-disabled",
                 "transport": {"type": "stdio", "command": command, "args": rest, "env": None}}
        with open(os.path.join(STATE, "registration.json"), "w") as f:
            json.dump(entry, f)
        print("Added global MCP server 'zub-vault'.")
        return 0
    if args == ["mcp", "get", "zub-vault", "--json"]:
        if mode == "garbage":
            print("zub-vault: enabled (stdio)")
            return 0
        registration = read("registration.json")
        if not registration:
            print("Error: No MCP server named 'zub-vault' found.", file=sys.stderr)
            return 1
        print(registration)
        return 0
    print("fake codex: unexpected arguments " + json.dumps(args), file=sys.stderr)
    return 2


sys.exit(main())
