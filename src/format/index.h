// The archive index and the bytes of one index segment.
//
// An archive's index is a chain of segments: a full one, then any number of
// chained ones, each holding only what an append added. Segment layout (the
// decompressed bytes; little-endian; V the index version 1 to 7):
//   features u64                                          V = 7 (else 0)
//     bit 0 entries carry metadata, bit 1 snapshots are edit lists,
//     bit 2 chained; bits 3-63 unknown (refused)
//   chain link: base end u64, base blocks u32, base chunks u32,
//     base snapshots u32, depth u32 (1 to 64)             features bit 2
//   block count u32, then per block:
//     codec u8, kind u8, raw u64, stored u64, offset u64 (V >= 3; before that the
//     first block starts at byte 8 and each follows the previous one)
//   chunk count u32, then per chunk:
//     block u32, offset u32, length u32, digest (32 bytes V >= 5, 16 bytes V 3-4,
//     none before), recipe u8 (V >= 4), base u32 (recipe bit 2)
//   snapshot count u32 (V >= 3; before that exactly one snapshot), then each:
//     time i64 (V >= 3), then with features bit 1 an edit count u32 and edits
//     (tag u8; 0 copy: start u32, count u32; 1 new: count u32 and that many file
//     entries), else an entry count u32 and that many file entries
// Nothing follows the last snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/file_entry.h"
#include "format/reader.h"
#include "format/tables.h"
#include "util/bytes.h"
#include "util/error.h"

namespace format {

inline constexpr std::uint16_t kMinIndexVersion = 1;
inline constexpr std::uint16_t kIndexVersion = 7;  // the only version written

inline constexpr std::uint64_t kFeatureMetadata = 1;
inline constexpr std::uint64_t kFeatureEdits = 2;
inline constexpr std::uint64_t kFeatureChained = 4;
inline constexpr std::uint32_t kMaxChainDepth = 64;

// One step of building a snapshot's entry list from the previous snapshot's.
struct Edit {
  enum Tag : std::uint8_t { kCopy = 0, kNew = 1 };
  Tag tag = kNew;
  std::uint32_t start = 0;  // copy: first entry of the previous list
  std::uint32_t count = 0;
  bool operator==(const Edit&) const = default;
};

// A snapshot owns the entries it introduced; its list refers to earlier ones.
struct Snapshot {
  std::int64_t time = 0;           // Unix seconds (0 in index versions 1 and 2)
  std::vector<Edit> edits;
  std::vector<FileEntry> entries;  // new entries, in the order the edits take them
  bool operator==(const Snapshot&) const = default;

  // A self-contained snapshot of all entries (no edit when there are none).
  static Snapshot full(std::int64_t time, std::vector<FileEntry> entries);
  // Whether every edit is a new edit (an empty snapshot counts).
  bool is_self_contained() const;
  // Number of entries of the resolved list: the sum of the edits' counts.
  std::uint64_t entry_count() const;
  // The entry list from the previous snapshot's list. The edits must fit it
  // (decoded snapshots always do).
  std::vector<const FileEntry*> apply(std::span<const FileEntry* const> previous) const;
};

// The link of a chained segment to the state it builds on.
struct ChainLink {
  std::uint64_t base_end = 0;  // file length of the base state
  std::uint32_t base_blocks = 0;
  std::uint32_t base_chunks = 0;
  std::uint32_t base_snapshots = 0;
  std::uint32_t depth = 0;     // chained segments up to and including this one
  bool operator==(const ChainLink&) const = default;
};

struct Index {
  std::vector<BlockInfo> blocks;
  std::vector<ChunkRef> chunks;
  std::vector<Snapshot> snapshots;  // oldest first

  Index() = default;
  Index(Index&&) = default;
  Index& operator=(Index&&) = default;
  // Copies drop the cached list: it would point into the other index.
  Index(const Index& o) : blocks(o.blocks), chunks(o.chunks), snapshots(o.snapshots) {}
  Index& operator=(const Index& o) {
    blocks = o.blocks, chunks = o.chunks, snapshots = o.snapshots;
    last_list_.clear(), last_list_for_ = 0, no_hard_links_for_ = 0;
    return *this;
  }
  bool operator==(const Index& o) const {
    return blocks == o.blocks && chunks == o.chunks && snapshots == o.snapshots;
  }

  // Decodes one segment onto `base` (required exactly for a chained segment),
  // which it consumes. On failure nothing of the partial result survives.
  static zub::Result<Index> decode_onto(zub::ByteView bytes, std::uint16_t version,
                                        std::optional<Index> base);
  // The chain link of a segment, none for a full one; reads nothing else.
  static zub::Result<std::optional<ChainLink>> chain_link(zub::ByteView bytes,
                                                          std::uint16_t version);
  // The version 7 bytes of the blocks, chunks and snapshots beyond the link's
  // base counts (all of them without a link). A link must be given exactly when
  // `features` has the chained bit; anything else is a caller's fault.
  static zub::Bytes encode_part(const Index& index, std::uint64_t features,
                                const std::optional<ChainLink>& link);

  // The entry list of the newest snapshot (empty without snapshots). Cached:
  // cheap after decoding, which has built it anyway. A decoded index may be read
  // from several threads; one whose snapshots were changed since must call this
  // once on a single thread first, as it then rebuilds the cache.
  const std::vector<const FileEntry*>& last_list() const;

 private:
  mutable std::vector<const FileEntry*> last_list_;
  mutable std::size_t last_list_for_ = 0;  // snapshot count the cache was built for
  // Set by decoding: up to this snapshot count no entry is a hard link, so the
  // hard-link check of a list made of them has nothing to look at.
  std::size_t no_hard_links_for_ = 0;
};

// The features word (0 for versions below 7); unknown bits are refused.
zub::Result<std::uint64_t> read_features(Reader& r, std::uint16_t version);

// The entry list of snapshot n (from 0), starting at the latest self-contained
// snapshot at or before n. n must be below the snapshot count.
std::vector<const FileEntry*> snapshot_files(std::span<const Snapshot> snapshots, std::size_t n);

}  // namespace format
