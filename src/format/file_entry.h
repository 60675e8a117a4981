// One archived file, folder or link, and its record inside an index segment.
//
// Record layout (little-endian), for index version V (1 to 7); "metadata" is bit 0
// of the segment's features word, which only a version 7 segment carries:
//   name length u32, name (UTF-8)                   always
//   size u64, mtime i64, digest 32 bytes            always
//   transform u8, stored u64                        V >= 2 (else 0 and size)
//   chunk count u32, chunk indices u32 each         always
//   kind u8, mode u32, nanos u32                    metadata
//   link length u32, link (UTF-8)                   metadata and kind 2 or 3
// The writer always uses the version 7 layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/reader.h"
#include "format/tables.h"
#include "util/bytes.h"
#include "util/error.h"

namespace format {

enum EntryKind : std::uint8_t { kRegular = 0, kFolder = 1, kSymlink = 2, kHardLink = 3 };

inline constexpr std::uint32_t kNoMode = 0xFFFFFFFF;

struct FileEntry {
  std::string name;               // archive path, "/"-separated
  std::uint64_t size = 0;         // original length; 0 for folders and links
  std::int64_t mtime = 0;         // whole seconds since 1970 UTC
  Digest digest{};                // BLAKE3 of the original content
  std::uint8_t transform = 0;     // 0 stored as it is, else the transform id
  std::uint64_t stored = 0;       // length of the stored stream: sum of chunk lengths
  std::vector<std::uint32_t> chunks;  // indices into the chunk table, in stream order
  std::uint8_t kind = kRegular;
  std::uint32_t mode = kNoMode;   // 0..0o7777, or kNoMode when none was recorded
  std::uint32_t nanos = 0;        // sub-second part of mtime
  std::string link;               // symlink target, or hard link's archive path
  bool operator==(const FileEntry&) const = default;
};

// Reads one record at the reader's position. `version` is the index version,
// `metadata` bit 0 of the features word, `chunks` the chunk table so far.
zub::Result<FileEntry> read_file_entry(Reader& r, std::uint16_t version, bool metadata,
                                       std::span<const ChunkRef> chunks);

// Appends the version 7 record of an entry. Does not validate.
void write_file_entry(zub::Bytes& out, const FileEntry& entry, bool metadata);

// The checks of kind, mode, nanos, link and "no data" of a read entry.
zub::Result<void> check_metadata(const FileEntry& entry);

// Every hard link must name a regular file earlier in the list.
zub::Result<void> check_hard_links(std::span<const FileEntry* const> entries);

// BLAKE3 of empty input: the digest of folders and links.
const Digest& empty_digest();

}  // namespace format
