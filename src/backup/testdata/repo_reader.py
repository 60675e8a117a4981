#!/usr/bin/python3
"""An independent reader of zub backup repositories, for tests.

Built only on PyNaCl (XChaCha20-Poly1305), argon2-cffi (Argon2id),
python3-zstandard and the b3sum tool (BLAKE3), from the layouts the repository
document describes; it shares no code with zub.

usage:
  repo_reader.py unlock REPO (password|recovery)   secret on standard input
      prints {"repo_id", "slot", "slots", "mac_ok", "key_check"}
  repo_reader.py snapshots REPO (password|recovery)
      prints {"snapshots": [{"id", "seq", "time", "host", "source", "skipped"}]}
  repo_reader.py packs REPO (password|recovery)
      prints {"packs": [{"id", "size", "blobs": [[kind, id, offset, length]]}]}
"""
import json
import os
import struct
import subprocess
import sys

import argon2.low_level
import nacl.bindings
import zstandard

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
DATA_CONTEXT = "zub backup data v1"
ID_CONTEXT = "zub backup id v1"
CONFIG_CONTEXT = "zub backup config v1"
CHUNKER_CONTEXT = "zub backup chunker v1"
RECOVERY_CONTEXT = "zub backup recovery v1"
KEY_CHECK_TEXT = b"zub backup key check v1"
PACK_LABEL = b"ZPK1"


def b3(args, data):
    out = subprocess.run(["b3sum", "--raw"] + args, input=data, capture_output=True, check=True).stdout
    return out


def derive_key(context, material):
    return b3(["--derive-key", context], material)


def keyed(key, message):
    # b3sum reads the key from standard input; the message from a file
    path = "/tmp/zub-reader-msg-%d" % os.getpid()
    with open(path, "wb") as f:
        f.write(message)
    try:
        return b3(["--keyed", path], key)
    finally:
        os.unlink(path)


def plain_hash(data):
    return b3([], data)


def parse_config(raw):
    assert raw[:8] == b"ZUBBKUP1", "magic"
    version, flags = struct.unpack_from("<HQ", raw, 8)
    assert version == 1 and flags == 0
    repo_id = raw[18:50]
    pack_target, cmin, cavg, cmax = struct.unpack_from("<IIII", raw, 50)
    (count,) = struct.unpack_from("<H", raw, 66)
    at = 68
    slots = []
    for _ in range(count):
        (length,) = struct.unpack_from("<H", raw, at)
        slots.append(raw[at + 2:at + 2 + length])
        at += 2 + length
    return {"repo_id": repo_id, "slots": slots, "body": raw[:-32], "mac": raw[-32:], "end_of_slots": at,
            "pack_target": pack_target}


def recovery_bytes(text):
    chars = [c for c in text.strip() if c != "-"]
    value = 0
    for c in chars[:52]:
        value = value * 32 + ALPHABET.index(c)
    value >>= 4  # 52 * 5 = 260 bits, the last four are zero
    return value.to_bytes(32, "big")


def unwrap(kek, aad, wrapped):
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(wrapped[24:], aad, wrapped[:24], kek)


def open_master(config, kind, secret):
    for index, slot in enumerate(config["slots"]):
        try:
            if kind == "password" and slot[0] == 1:
                salt = slot[1:33]
                memory, iterations, parallelism = struct.unpack_from("<III", slot, 33)
                kek = argon2.low_level.hash_secret_raw(secret, salt, time_cost=iterations, memory_cost=memory,
                                                       parallelism=parallelism, hash_len=32,
                                                       type=argon2.low_level.Type.ID, version=19)
                return index, unwrap(kek, slot[:45], slot[45:117])
            if kind == "recovery" and slot[0] == 2:
                kek = derive_key(RECOVERY_CONTEXT, recovery_bytes(secret.decode()))
                return index, unwrap(kek, bytes([2]), slot[1:73])
        except nacl.exceptions.CryptoError:
            continue
    raise SystemExit("no slot opens")


def keys_of(master):
    return {"data": derive_key(DATA_CONTEXT, master), "id": derive_key(ID_CONTEXT, master),
            "config": derive_key(CONFIG_CONTEXT, master), "chunker": derive_key(CHUNKER_CONTEXT, master)}


def open_envelope(key, kind, context, sealed):
    assert sealed[0] == 1 and sealed[1] == kind, "envelope header"
    aad = bytes([1, kind]) + context
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed[26:], aad, sealed[2:26], key)


def decode_blob(payload):
    codec = payload[0]
    (length,) = struct.unpack_from("<I", payload, 1)
    if codec == 0:
        data = payload[5:]
    else:
        assert codec == 1
        data = zstandard.ZstdDecompressor().decompress(payload[5:], max_output_size=length)
    assert len(data) == length
    return data


def unlock(repo, kind):
    secret = sys.stdin.buffer.read().rstrip(b"\n")
    with open(os.path.join(repo, "config"), "rb") as f:
        raw = f.read()
    config = parse_config(raw)
    index, master = open_master(config, kind, secret)
    keys = keys_of(master)
    return raw, config, index, keys


def objects_under(repo, folder):
    base = os.path.join(repo, folder)
    for root, _, files in os.walk(base):
        for name in files:
            yield name, os.path.join(root, name)


def main():
    command, repo, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    raw, config, index, keys = unlock(repo, kind)
    if command == "unlock":
        print(json.dumps({
            "repo_id": config["repo_id"].hex(), "slot": index, "slots": [s.hex() for s in config["slots"]],
            "size": len(raw), "mac_ok": keyed(keys["config"], config["body"]) == config["mac"],
            "key_check": keyed(keys["config"], KEY_CHECK_TEXT).hex()}))
    elif command == "snapshots":
        out = []
        for name, path in objects_under(repo, "snapshots"):
            sealed = open(path, "rb").read()
            assert plain_hash(sealed).hex() == name
            rec = decode_blob(open_envelope(keys["data"], 5, config["repo_id"], sealed))
            seq, time = struct.unpack_from("<Qq", rec, 0)
            at = 16
            (n,) = struct.unpack_from("<I", rec, at)
            host = rec[at + 4:at + 4 + n].decode()
            at += 4 + n
            (n,) = struct.unpack_from("<I", rec, at)
            source = rec[at + 4:at + 4 + n].decode()
            at += 4 + n + 32
            flag = rec[at]
            at += 1 + (32 if flag == 1 else 0)
            (skipped,) = struct.unpack_from("<I", rec, at)
            out.append({"id": name, "seq": seq, "time": time, "host": host, "source": source, "skipped": skipped})
        print(json.dumps({"snapshots": out}))
    elif command == "packs":
        out = []
        for name, path in objects_under(repo, "packs"):
            data = open(path, "rb").read()
            assert plain_hash(data).hex() == name, "pack name"
            (hlen,) = struct.unpack_from("<I", data, len(data) - 4)
            header = open_envelope(keys["data"], 3, PACK_LABEL, data[len(data) - 4 - hlen:len(data) - 4])
            (n,) = struct.unpack_from("<I", header, 0)
            blobs = []
            for i in range(n):
                kind_byte = header[4 + 45 * i]
                blob_id = header[5 + 45 * i:37 + 45 * i]
                offset, length = struct.unpack_from("<QI", header, 37 + 45 * i)
                plain = decode_blob(open_envelope(keys["data"], kind_byte, blob_id, data[offset:offset + length]))
                assert keyed(keys["id"], plain) == blob_id, "blob id"
                blobs.append([kind_byte, blob_id.hex(), offset, length])
            out.append({"id": name, "size": len(data), "blobs": blobs})
        print(json.dumps({"packs": out}))


main()
