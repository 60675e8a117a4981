#!/usr/bin/python3
"""Writes a family of safetensors model files for the end-to-end tests.

  make_model_family.py OUT_DIR MEMBERS SEED

member-0.safetensors is the base; member-K (K >= 1) is the base after a small
training step: a few elements of every tensor moved slightly. Tensors of each
float type (F32, BF16, F16) plus an integer one, some larger than one 256 KiB
piece. Standard library only, so any Python 3 runs it.
"""
import json
import os
import random
import struct
import sys


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def bf16(values):
    raw = f32(values)
    return b"".join(raw[i + 2:i + 4] for i in range(0, len(raw), 4))


def f16(values):
    return struct.pack("<%de" % len(values), *values)


def write(path, tensors):
    header, data, at = {"__metadata__": {"format": "pt"}}, [], 0
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [at, at + len(raw)]}
        data.append(raw)
        at += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(data))


def main():
    out, members, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(seed)
    shapes = {"attn.weight": [256, 384], "mlp.weight": [384, 512], "embed.weight": [128, 256]}
    base = {name: [rnd.gauss(0, 0.02) for _ in range(a * b)] for name, (a, b) in shapes.items()}
    steps = struct.pack("<64i", *range(64))
    for k in range(members):
        values = {}
        for name, v in base.items():
            v = list(v)
            if k:
                for i in range(rnd.randrange(41), len(v), 41):
                    v[i] *= 1 + rnd.choice((-1, 1)) * 0.02 * k
            values[name] = v
        write(os.path.join(out, "member-%d.safetensors" % k), [
            ("attn.weight", "F32", shapes["attn.weight"], f32(values["attn.weight"])),
            ("mlp.weight", "BF16", shapes["mlp.weight"], bf16(values["mlp.weight"])),
            ("embed.weight", "F16", shapes["embed.weight"], f16(values["embed.weight"])),
            ("steps", "I32", [64], steps),
        ])


main()
