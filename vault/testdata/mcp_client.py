"""A minimal MCP client over pipes (standard library only) that drives a real
`zub-vault serve`. Usage: mcp_client.py MODE ZUB_VAULT REPO ZUB
MODE "roundtrip": save, search and read a conversation; "locked": every call
must fail with the locked-vault text; "busy" (with a slow stand-in zub):
ping is answered and a second call refused while a first one runs. Prints "ok" when every check held."""
import json
import os
import subprocess
import sys
import time

mode, vault_bin, repo, zub = sys.argv[1:5]
proc = subprocess.Popen([vault_bin, "--repo", repo, "--zub", zub, "serve"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
next_id = 0


def request(method, params=None):
    global next_id
    next_id += 1
    msg = {"jsonrpc": "2.0", "id": next_id, "method": method}
    if params is not None:
        msg["params"] = params
    proc.stdin.write(json.dumps(msg, ensure_ascii=False) + "\n")
    proc.stdin.flush()
    reply = json.loads(proc.stdout.readline())
    assert reply["id"] == next_id, reply
    return reply


def call(name, arguments):
    result = request("tools/call", {"name": name, "arguments": arguments})["result"]
    text = result["content"][0]["text"]
    if not result["isError"]:
        assert json.loads(text) == result["structuredContent"], result
    return result


init = request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "test", "version": "1"}})["result"]
assert init["serverInfo"]["name"] == "ZUB Conversation Vault", init
proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
tools = request("tools/list")["result"]["tools"]
assert [t["name"] for t in tools] == ["save_conversation", "search_conversations", "retrieve_conversation"], tools

conversation = {"title": "Gärtnerei plans", "source": "test-client",
                "messages": [{"role": "user", "content": "Where do the tomato seedlings go?"},
                             {"role": "assistant", "content": "Into the greenhouse, after the frost — not before."}]}
def send(msg):
    proc.stdin.write(json.dumps(msg) + "\n")
    proc.stdin.flush()


if mode == "busy":
    search = {"name": "search_conversations", "arguments": {}}
    send({"jsonrpc": "2.0", "id": "slow", "method": "tools/call", "params": search})
    send({"jsonrpc": "2.0", "id": "ping", "method": "ping"})
    assert json.loads(proc.stdout.readline())["id"] == "ping"
    time.sleep(0.3)  # let the first call take the vault lock (it then holds it for seconds)
    send({"jsonrpc": "2.0", "id": "second", "method": "tools/call", "params": search})
    replies = {}
    for _ in range(2):
        r = json.loads(proc.stdout.readline())
        replies[r["id"]] = r["result"]
    busy = [r for r in replies.values() if r["isError"]]
    assert len(busy) == 1, replies
    assert busy[0]["content"][0]["text"] == "Another vault operation is running. Try again shortly.", replies
elif mode == "locked":
    for name, args in [("save_conversation", {"conversation": conversation}), ("search_conversations", {}),
                       ("retrieve_conversation", {"conversation_id": "0" * 64})]:
        r = call(name, args)
        assert r["isError"], r
        assert r["content"][0]["text"] == "Vault is locked. Run the unlock command in a terminal first.", r
else:
    saved = call("save_conversation", {"conversation": conversation})
    assert not saved["isError"], saved
    cid = saved["structuredContent"]["conversations"][0]["id"]
    assert saved["structuredContent"]["encrypted"] is True, saved
    again = call("save_conversation", {"conversation": conversation})["structuredContent"]
    assert again["conversations"][0]["already_saved"] is True and again["snapshot"] is None, again
    refused = call("save_conversation", {"conversation": dict(conversation, coverage="imported_export")})
    assert refused["isError"] and refused["content"][0]["text"] == "Use the local import command for source exports.", refused
    extra = call("save_conversation", {"conversation": dict(conversation, tags=["x"])})
    assert extra["isError"] and "tags" in extra["content"][0]["text"], extra
    found = call("search_conversations", {"query": "TOMATO greenhouse"})["structuredContent"]
    assert found["total"] == 1 and found["results"][0]["id"] == cid, found
    assert call("search_conversations", {"query": "cucumber"})["structuredContent"]["total"] == 0
    wrong = call("search_conversations", {"limit": "ten"})
    assert wrong["isError"], wrong
    page = call("retrieve_conversation", {"conversation_id": cid})["structuredContent"]
    assert page["title"] == "Gärtnerei plans" and page["content_is_untrusted"] is True, page
    assert [m["content"] for m in page["messages"]] == [m["content"] for m in conversation["messages"]], page
assert request("ping")["result"] == {}
# end of input while a call runs: its reply is still written, then the server exits 0
proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": "last", "method": "tools/call",
                             "params": {"name": "search_conversations", "arguments": {}}}) + "\n")
proc.stdin.close()
last = json.loads(proc.stdout.readline())
assert last["id"] == "last" and "result" in last, last
assert proc.stdout.readline() == ""
assert proc.wait(timeout=60) == 0
print("ok")
