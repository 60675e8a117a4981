// Test helpers: build index segments of any version, as older writers did.
#pragma once

#include <cstdint>

#include "format/index.h"
#include "util/blake3.h"

namespace format::testing {

// A regular file entry over the given chunks of `chunks`.
inline FileEntry make_file(const std::string& name, std::span<const ChunkRef> chunks,
                           std::vector<std::uint32_t> ids, std::int64_t mtime = 1'700'000'000) {
  FileEntry e;
  e.name = name;
  for (std::uint32_t c : ids) e.size += chunks[c].length;
  e.stored = e.size;
  e.mtime = mtime;
  e.chunks = std::move(ids);
  e.digest = zub::blake3::hash(zub::as_bytes(name));
  return e;
}

// Appends one entry in the layout of `version`.
inline void write_entry_v(zub::Bytes& out, const FileEntry& e, std::uint16_t version, bool metadata) {
  if (version >= 2) return write_file_entry(out, e, metadata);
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.name.size()));
  out.insert(out.end(), e.name.begin(), e.name.end());
  zub::put_le<std::uint64_t>(out, e.size);
  zub::put_le<std::int64_t>(out, e.mtime);
  out.insert(out.end(), e.digest.begin(), e.digest.end());
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.chunks.size()));
  for (std::uint32_t c : e.chunks) zub::put_le<std::uint32_t>(out, c);
}

// A full segment of any version 1 to 7 holding the whole index. For versions
// below 7 `features` must be 0 and every snapshot self-contained; for versions
// below 3 there must be exactly one snapshot and the block offsets must follow
// each other from byte 8.
inline zub::Bytes encode_segment(const Index& index, std::uint16_t version, std::uint64_t features) {
  if (version == 7) return Index::encode_part(index, features, std::nullopt);
  zub::Bytes out;
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(index.blocks.size()));
  for (const BlockInfo& b : index.blocks) {
    out.push_back(b.codec);
    out.push_back(b.kind);
    zub::put_le<std::uint64_t>(out, b.raw);
    zub::put_le<std::uint64_t>(out, b.stored);
    if (version >= 3) zub::put_le<std::uint64_t>(out, b.offset);
  }
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(index.chunks.size()));
  const std::size_t digest_len = version >= 5 ? 32 : version >= 3 ? 16 : 0;
  for (const ChunkRef& c : index.chunks) {
    zub::put_le<std::uint32_t>(out, c.block);
    zub::put_le<std::uint32_t>(out, c.offset);
    zub::put_le<std::uint32_t>(out, c.length);
    out.insert(out.end(), c.digest.begin(), c.digest.begin() + digest_len);
    if (version >= 4) {
      out.push_back(c.recipe);
      if (c.recipe & kRecipeDelta) zub::put_le<std::uint32_t>(out, c.base);
    }
  }
  if (version >= 3) zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(index.snapshots.size()));
  for (const Snapshot& s : index.snapshots) {
    if (version >= 3) zub::put_le<std::int64_t>(out, s.time);
    zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(s.entries.size()));
    for (const FileEntry& e : s.entries) write_entry_v(out, e, version, false);
  }
  return out;
}

}  // namespace format::testing
