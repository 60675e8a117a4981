// Tree records: one folder's direct children, the plaintext of a tree blob.
//
// Layout (integers little-endian; str = u32 byte length + UTF-8 bytes):
//   u32 count, then count entries:
//     str name
//     u8  kind: bits 0-6 = 0 file, 1 folder, 2 symbolic link, 3 hard link;
//         bit 7 set exactly when Windows extras end the entry
//     u32 mode (permission bits, or 0xFFFFFFFF: none recorded)
//     i64 mtime, u32 mtime_ns, i64 ctime, u32 ctime_ns, u64 size
//     str link (symlink target, or the earlier file a hard link names)
//     kind 0: 32 digest, u32 chunk count C, C x 32 chunk ids
//     kind 1: 32 subtree id
//     extras (bit 7): u32 attributes; u32 D (at most 1 MiB) + D bytes of
//         security descriptor; u32 S (at most 4,096) streams, each: str name,
//         u64 size, 32 digest, u32 chunk count C, C x 32 chunk ids
// A file entry takes 81 bytes plus its name, its link and 32 per chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/repo/id.h"
#include "backup/winmeta/extras.h"
#include "util/bytes.h"
#include "util/error.h"

namespace pack {
struct InputFile;
}

namespace backup::repo {

inline constexpr std::uint8_t kExtrasBit = 0x80;
inline constexpr std::uint32_t kNoMode = 0xFFFFFFFF;

struct TreeEntry {
  std::string name;   // one path part
  std::uint8_t kind = 0;  // 0 to 3, without the extras bit
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
  std::uint32_t mtime_ns = 0;
  std::int64_t ctime = 0;     // 0 for every kind but a regular file
  std::uint32_t ctime_ns = 0;
  std::uint64_t size = 0;
  std::string link;
  Id digest{};                // files only
  std::vector<Id> chunks;     // files only
  Id subtree{};               // folders only
  std::optional<winmeta::Extras> extras;

  // The entry of one walked input: name after the last "/", mode AND 0o7777,
  // times (change time only for regular files), size, link and a deep copy of
  // the extras; digest, chunks and subtree left for the writer to fill.
  static TreeEntry of(const pack::InputFile& input);

  // The entry's chunk ids, then each stream's, stream by stream.
  std::vector<Id> all_chunks() const;

  bool operator==(const TreeEntry&) const = default;
};

// The record of `entries` in the order given (the caller sorts by name bytes).
zub::Bytes encode_tree(const std::vector<TreeEntry>& entries);

// Every entry in stored order, or the first failure: "archive metadata is
// truncated", "file name is not UTF-8" or "tree is damaged or was modified".
// Reserves memory only for bytes actually present.
zub::Result<std::vector<TreeEntry>> decode_tree(zub::ByteView record);

}  // namespace backup::repo
