#!/usr/bin/env python3
"""Independent reader of a zub archive for the pack tests.

Decodes the newest index (full segments of format version 7 only), decompresses
each block with the zstd and xz command-line tools, rebuilds every regular file
from its chunks (undoing the byte-plane layouts and XOR deltas of model weight
chunks) and hashes it with b3sum. Prints one line per entry:
  name<TAB>kind<TAB>size<TAB>blake3-hex-or-"cm"<TAB>link
Blocks of codec 3 (context mixing) have no outside decoder: with --skip-cm the
files that need them are printed with "cm" instead of a digest.
Standard library only.
"""
import struct
import subprocess
import sys
import tempfile


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated index")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]


def run(tool, data):
    return subprocess.run(tool, input=data, stdout=subprocess.PIPE, check=True).stdout


def entry(r, metadata):
    name = r.take(r.u32()).decode("utf-8")
    size, mtime, digest = r.u64(), r.i64(), r.take(32)
    transform, stored = r.u8(), r.u64()
    chunks = [r.u32() for _ in range(r.u32())]
    kind, mode, nanos, link = 0, None, 0, ""
    if metadata:
        kind, mode, nanos = r.u8(), r.u32(), r.u32()
        if kind in (2, 3):
            link = r.take(r.u32()).decode("utf-8")
    return dict(name=name, size=size, digest=digest.hex(), transform=transform, chunks=chunks, kind=kind, link=link)


def main():
    path = sys.argv[1]
    skip_cm = "--skip-cm" in sys.argv
    data = open(path, "rb").read()
    assert data[:4] == b"ZUB2" and struct.unpack("<H", data[4:6])[0] == 7, "bad header"
    off, slen, rlen = struct.unpack("<QQQ", data[-44:-20])
    assert data[-4:] == b"ZUB7", "bad footer tag"
    segment = run(["zstd", "-d", "-q", "-c"], data[off:off + slen])
    assert len(segment) == rlen, "index size mismatch"
    r = Reader(segment)
    features = r.u64()
    assert features & 4 == 0, "chained segments are not read here"
    metadata, edits = features & 1, features & 2
    blocks = []
    for _ in range(r.u32()):
        codec, kind, raw, stored, boff = r.u8(), r.u8(), r.u64(), r.u64(), r.u64()
        blocks.append((codec, raw, stored, boff))
    chunks = []
    for _ in range(r.u32()):
        block, coff, length, digest = r.u32(), r.u32(), r.u32(), r.take(32)
        recipe, base = r.u8(), 0
        if recipe & 4:
            base = r.u32()
        chunks.append((block, coff, length, recipe, base))
    snapshots = []
    for _ in range(r.u32()):
        r.i64()
        entries = []
        if edits:
            for _ in range(r.u32()):
                tag = r.u8()
                if tag == 0:
                    start, count = r.u32(), r.u32()
                    entries.extend(snapshots[-1][start:start + count])
                else:
                    entries.extend(entry(r, metadata) for _ in range(r.u32()))
        else:
            entries = [entry(r, metadata) for _ in range(r.u32())]
        snapshots.append(entries)
    assert r.pos == len(segment), "bytes after the last snapshot"

    decoded = {}

    def block_bytes(i):
        if i not in decoded:
            codec, raw, stored, boff = blocks[i]
            body = data[boff:boff + stored]
            if codec == 0:
                out = body
            elif codec == 1:
                out = run(["zstd", "-d", "-q", "-c"], body)
            elif codec == 2:
                out = run(["xz", "-d", "-q", "-c"], body)
            else:
                out = None
            assert out is None or len(out) == raw, "block %d decoded to the wrong size" % i
            decoded[i] = out
        return decoded[i]

    def chunk_bytes(c):
        """A chunk's original bytes, its weight layout and XOR delta undone; None
        when its block has no outside decoder."""
        block, coff, length, recipe, base = chunks[c]
        b = block_bytes(block)
        if b is None:
            return None
        stored = b[coff:coff + length]
        layout = recipe & 3
        if layout == 1:
            n = length // 2
            exp, rest = stored[:n], stored[n:]
            out = bytearray(length)
            out[0::2] = bytes(((e & 1) << 7) | (f & 0x7F) for e, f in zip(exp, rest))
            out[1::2] = bytes((f & 0x80) | (e >> 1) for e, f in zip(exp, rest))
            stored = bytes(out)
        elif layout in (2, 3):
            w = 2 if layout == 2 else 4
            n = length // w
            out = bytearray(length)
            for p in range(w):
                out[p::w] = stored[p * n:(p + 1) * n]
            stored = bytes(out)
        if recipe & 4:
            other = chunk_bytes(base)
            if other is None:
                return None
            stored = (int.from_bytes(stored, "little") ^ int.from_bytes(other, "little")).to_bytes(length, "little")
        return stored

    for e in snapshots[-1]:
        digest = ""
        if e["kind"] == 0:
            parts, cm = [], False
            for c in e["chunks"]:
                piece = chunk_bytes(c)
                if piece is None:
                    cm = True
                    break
                parts.append(piece)
            if cm:
                if not skip_cm:
                    raise SystemExit("codec 3 block without an outside decoder")
                digest = "cm"
            else:
                content = b"".join(parts)
                assert e["transform"] != 0 or len(content) == e["size"], "length mismatch: " + e["name"]
                with tempfile.NamedTemporaryFile() as f:
                    f.write(content)
                    f.flush()
                    digest = subprocess.run(["b3sum", "--no-names", f.name], stdout=subprocess.PIPE,
                                            check=True).stdout.decode().strip()
                if e["transform"] == 0:
                    assert digest == e["digest"], "digest mismatch: " + e["name"]
        print("%s\t%d\t%d\t%s\t%s" % (e["name"], e["kind"], e["size"], digest, e["link"]))


if __name__ == "__main__":
    main()
