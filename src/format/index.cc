/*
 * Decodes and encodes index segments: a features word, an optional chain link, then block, chunk
 * and snapshot tables. `decode_onto` either starts a fresh `Index` or extends a consumed base
 * whose table sizes match the link. It reads blocks, then chunks (checked against all blocks so
 * far), then snapshots, whose entries are checked against all chunks. After decoding it replays
 * each new snapshot's edits onto the previous entry list, runs the hard-link check unless no entry
 * could be a hard link, and caches the final list. `encode_part` writes only the records past the
 * link's base counts, always in the version 7 layout.
 */
#include "format/index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace format {
namespace {

// Reservation caps: a count read from the data never reserves more than these.
constexpr std::uint32_t kMaxReservedBlocks = 1u << 16;
constexpr std::uint32_t kMaxReservedChunks = 1u << 20;
constexpr std::uint32_t kMaxReservedSnapshots = 1u << 16;
constexpr std::uint32_t kMaxReservedEdits = 1u << 16;
constexpr std::uint32_t kMaxReservedEntries = 1u << 20;
// The largest length, in bytes, allowed for a chunk with a nonzero recipe.
constexpr std::uint32_t kMaxWeightChunk = 262'144;
// Tables must stay below 2^32 records, so every index fits the u32 fields that refer to them.
constexpr std::uint64_t kTableLimit = 1ull << 32;

// Every format violation here is reported as invalid data.
zub::Error bad(const char* m) { return zub::Error::invalid_data(m); }

// How many records of a counted table to reserve room for: never above the cap,
// and never more than the bytes left could hold, so that a tiny segment
// claiming huge counts makes no large allocation.
std::size_t room(std::uint32_t count, std::uint32_t cap, const Reader& r, std::size_t min_record) {
  // Example: count 2^32 - 1, cap 65,536, 100 bytes left and 26-byte blocks reserve min(4294967295,
  // 65536, 3) = 3.
  return std::min<std::size_t>({count, cap, r.remaining() / min_record});
}

// Makes room for `extra` more records in a table that may already hold a base
// index's: growing geometrically, so that many chained segments do not copy
// the whole table once each.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t extra) {
  // Example: size 100, capacity 100 and extra 10 reserve max(110, 200) = 200 rather than 110.
  if (v.size() + extra > v.capacity()) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

// The segment-wide facts every record reader needs.
struct Layout {
  std::uint16_t version;
  bool metadata;
  bool edits;
};

// Reads the five link fields in order. Depth counts the chained segments, so it must be between 1
// and `kMaxChainDepth`.
zub::Result<ChainLink> read_link(Reader& r) {
  ChainLink l;
  l.base_end = ZUB_TRY(r.u64());
  l.base_blocks = ZUB_TRY(r.u32());
  l.base_chunks = ZUB_TRY(r.u32());
  l.base_snapshots = ZUB_TRY(r.u32());
  l.depth = ZUB_TRY(r.u32());
  if (l.depth < 1 || l.depth > kMaxChainDepth) return bad("index chain too long");
  return l;
}

zub::Result<void> read_blocks(Reader& r, std::uint16_t version, std::vector<BlockInfo>& blocks) {
  const std::uint32_t count = ZUB_TRY(r.u32());
  // A block record is 1 + 1 + 8 + 8 + 8 = 26 bytes, or 18 without the offset field.
  reserve_more(blocks, room(count, kMaxReservedBlocks, r, version >= 3 ? 26 : 18));
  // Before version 3 the blocks of the (only) segment follow each other from byte 8.
  std::uint64_t next = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    BlockInfo b;
    b.codec = ZUB_TRY(r.u8());
    b.kind = ZUB_TRY(r.u8());
    b.raw = ZUB_TRY(r.u64());
    b.stored = ZUB_TRY(r.u64());
    // Before version 3 the offset is derived, e.g. stored sizes 10 and 5 put the blocks at 8 and
    // 18.
    b.offset = version >= 3 ? ZUB_TRY(r.u64()) : next;
    if (b.codec >= 4) return bad("unknown codec in archive");
    if (b.raw > kMaxBlockRaw || b.stored > kMaxBlockStored) return bad("block too large");
    // Keeps offset + stored from wrapping, so `next` and later range checks stay exact.
    if (b.offset > UINT64_MAX - b.stored) return bad("bad block position");
    next = b.offset + b.stored;
    blocks.push_back(b);
  }
  return zub::ok();
}

// Appends chunk records to `chunks`, which may already hold a base's. Block and delta references
// are checked against everything appended so far, so a delta base must have an index below the
// chunk that uses it.
zub::Result<void> read_chunks(Reader& r, std::uint16_t version, const std::vector<BlockInfo>& blocks,
                              std::vector<ChunkRef>& chunks) {
  const std::uint32_t count = ZUB_TRY(r.u32());
  // Version 3 and 4 digests fill only the first 16 bytes of `c.digest`; versions 1 and 2 copy
  // nothing.
  const std::size_t digest_len = version >= 5 ? 32 : version >= 3 ? 16 : 0;
  // Minimum record: three u32 fields, the digest, and a recipe byte from version 4 on.
  reserve_more(chunks, room(count, kMaxReservedChunks, r, 12 + digest_len + (version >= 4 ? 1 : 0)));
  for (std::uint32_t i = 0; i < count; ++i) {
    ChunkRef c;
    c.block = ZUB_TRY(r.u32());
    c.offset = ZUB_TRY(r.u32());
    c.length = ZUB_TRY(r.u32());
    const zub::ByteView d = ZUB_TRY(r.take(digest_len));
    std::copy(d.begin(), d.end(), c.digest.begin());
    if (version >= 4) {
      c.recipe = ZUB_TRY(r.u8());
      if (c.recipe > kMaxRecipe) return bad("unknown chunk recipe");
      // The base index is present only when the recipe has the delta bit.
      if (c.recipe & kRecipeDelta) c.base = ZUB_TRY(r.u32());
    }
    if (c.recipe != 0 &&
        (c.length < 1 || c.length > kMaxWeightChunk || c.length % recipe_width(c.recipe) != 0))
      return bad("invalid weight chunk length");
    if (c.recipe & kRecipeDelta) {
      // `chunks.size()` counts only already accepted chunks, so a chunk cannot be its own base or
      // name a later one.
      if (c.base >= chunks.size()) return bad("delta base must be an earlier chunk");
      const ChunkRef& base = chunks[c.base];
      // Allows one level of delta only, between chunks of the same length.
      if ((base.recipe & kRecipeDelta) || base.length != c.length)
        return bad("delta chains or unequal base lengths are forbidden");
    }
    if (c.block >= blocks.size()) return bad("chunk refers to a missing block");
    // Added in 64 bits so that offset + length cannot wrap past the block's raw size.
    if (std::uint64_t{c.offset} + c.length > blocks[c.block].raw) return bad("chunk lies outside its block");
    chunks.push_back(c);
  }
  return zub::ok();
}

zub::Result<void> read_entries(Reader& r, const Layout& l, std::uint32_t count,
                               std::span<const ChunkRef> chunks, std::vector<FileEntry>& out) {
  // Reads `count` entries, checking each against the chunk span, and appends them.
  reserve_more(out, room(count, kMaxReservedEntries, r, l.version >= 2 ? 65 : 56));
  for (std::uint32_t i = 0; i < count; ++i)
    out.push_back(ZUB_TRY(read_file_entry(r, l.version, l.metadata, chunks)));
  return zub::ok();
}

// `previous` is the entry count of the previous snapshot's list. Copies must each be nonempty, fit
// in it and never overlap, though they may come in any order; new edits read their entries into
// `s.entries` in the order they appear.
zub::Result<Snapshot> read_edit_list(Reader& r, const Layout& l, std::uint64_t previous,
                                     std::span<const ChunkRef> chunks) {
  Snapshot s;
  const std::uint32_t count = ZUB_TRY(r.u32());
  s.edits.reserve(room(count, kMaxReservedEdits, r, 5));
  std::vector<bool> copied;  // one bit per previous entry, made on the first copy
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t tag = ZUB_TRY(r.u8());
    if (tag == Edit::kCopy) {
      const std::uint32_t start = ZUB_TRY(r.u32());
      const std::uint32_t n = ZUB_TRY(r.u32());
      // Example: previous 5, start 3, n 3 gives 6 > 5 and is refused. n = 0 is refused too.
      if (n == 0 || std::uint64_t{start} + n > previous)
        return bad("snapshot copies outside the previous snapshot");
      // The bitmap is sized to `previous` only once a copy has passed the bounds check, so a
      // snapshot with no copies allocates none.
      if (copied.empty()) copied.resize(previous);
      for (std::uint64_t k = start; k < std::uint64_t{start} + n; ++k) {
        if (copied[k]) return bad("snapshot copies an entry twice");
        copied[k] = true;
      }
      s.edits.push_back({Edit::kCopy, start, n});
    } else if (tag == Edit::kNew) {
      const std::uint32_t n = ZUB_TRY(r.u32());
      if (n == 0) return bad("empty snapshot edit");
      // A new edit with count n is followed directly by its n entry records.
      ZUB_TRY(read_entries(r, l, n, chunks, s.entries));
      s.edits.push_back({Edit::kNew, 0, n});
    } else {
      return bad("unknown snapshot edit");
    }
  }
  return s;
}

// Before version 3 there is one snapshot with time 0 and no count field. Each snapshot's entry
// count becomes the `previous` limit for the copies of the next.
zub::Result<void> read_snapshots(Reader& r, const Layout& l, std::uint64_t previous,
                                 std::span<const ChunkRef> chunks, std::vector<Snapshot>& snapshots) {
  const std::uint32_t count = l.version >= 3 ? ZUB_TRY(r.u32()) : 1;
  reserve_more(snapshots, room(count, kMaxReservedSnapshots, r, l.version >= 3 ? 12 : 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    // The time is read before the body, but it is assigned after it, because `read_edit_list`
    // builds a fresh `Snapshot`.
    const std::int64_t time = l.version >= 3 ? ZUB_TRY(r.i64()) : 0;
    Snapshot s;
    if (l.edits) {
      s = ZUB_TRY(read_edit_list(r, l, previous, chunks));
    } else {
      const std::uint32_t n = ZUB_TRY(r.u32());
      std::vector<FileEntry> entries;
      ZUB_TRY(read_entries(r, l, n, chunks, entries));
      s = Snapshot::full(time, std::move(entries));
    }
    s.time = time;
    // Version 7 segments without edit lists also end up with a new edit per snapshot through
    // `Snapshot::full`.
    previous = s.entry_count();
    snapshots.push_back(std::move(s));
  }
  return zub::ok();
}

// The version 7 block layout: the offset is always written.
void write_block(zub::Bytes& out, const BlockInfo& b) {
  out.push_back(b.codec);
  out.push_back(b.kind);
  zub::put_le<std::uint64_t>(out, b.raw);
  zub::put_le<std::uint64_t>(out, b.stored);
  zub::put_le<std::uint64_t>(out, b.offset);
}

// The version 7 chunk layout: the digest array in full and the recipe byte are always written.
void write_chunk(zub::Bytes& out, const ChunkRef& c) {
  zub::put_le<std::uint32_t>(out, c.block);
  zub::put_le<std::uint32_t>(out, c.offset);
  zub::put_le<std::uint32_t>(out, c.length);
  out.insert(out.end(), c.digest.begin(), c.digest.end());
  out.push_back(c.recipe);
  if (c.recipe & kRecipeDelta) zub::put_le<std::uint32_t>(out, c.base);
}

// Writes the time, then either the plain entry list or the edits. The entries of new edits come
// from `s.entries` in order, and the loop stops early if there are fewer of them than the counts
// claim.
void write_snapshot(zub::Bytes& out, const Snapshot& s, std::uint64_t features) {
  const bool metadata = features & kFeatureMetadata;
  zub::put_le<std::int64_t>(out, s.time);
  if (!(features & kFeatureEdits)) {
    // Without edit lists a snapshot is its own entries (the caller keeps it
    // self-contained).
    zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(s.entries.size()));
    for (const FileEntry& e : s.entries) write_file_entry(out, e, metadata);
    return;
  }
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(s.edits.size()));
  std::size_t next = 0;
  for (const Edit& e : s.edits) {
    out.push_back(e.tag);
    if (e.tag == Edit::kCopy) {
      zub::put_le<std::uint32_t>(out, e.start);
      zub::put_le<std::uint32_t>(out, e.count);
    } else {
      zub::put_le<std::uint32_t>(out, e.count);
      for (std::uint32_t k = 0; k < e.count && next < s.entries.size(); ++k)
        write_file_entry(out, s.entries[next++], metadata);
    }
  }
}

}  // namespace

Snapshot Snapshot::full(std::int64_t time, std::vector<FileEntry> entries) {
  Snapshot s;
  s.time = time;
  // With no entries there is no edit, so `entry_count` is 0 and the snapshot counts as
  // self-contained.
  if (!entries.empty()) s.edits.push_back({Edit::kNew, 0, static_cast<std::uint32_t>(entries.size())});
  s.entries = std::move(entries);
  return s;
}

bool Snapshot::is_self_contained() const {
  return std::all_of(edits.begin(), edits.end(), [](const Edit& e) { return e.tag == Edit::kNew; });
}

// Copy and new edits both add their count. Decoded counts cannot overflow 64 bits.
std::uint64_t Snapshot::entry_count() const {
  std::uint64_t n = 0;
  for (const Edit& e : edits) n += e.count;
  return n;
}

// Builds pointers: copies point into `previous`, and new edits point into this snapshot's own
// `entries`. The result is only valid while both of those stay alive and unchanged.
std::vector<const FileEntry*> Snapshot::apply(std::span<const FileEntry* const> previous) const {
  std::vector<const FileEntry*> out;
  // The reservation is bounded by what the inputs can supply, not by the raw counts alone.
  out.reserve(std::min<std::uint64_t>(entry_count(), previous.size() + entries.size()));
  std::size_t next = 0;
  for (const Edit& e : edits) {
    if (e.tag == Edit::kCopy) {
      // Decoded edits always fit; a hand-built one that does not is cut short.
      const std::size_t start = std::min<std::size_t>(e.start, previous.size());
      const std::size_t end = std::min<std::size_t>(std::uint64_t{e.start} + e.count, previous.size());
      out.insert(out.end(), previous.begin() + start, previous.begin() + end);
    } else {
      for (std::uint32_t k = 0; k < e.count && next < entries.size(); ++k) out.push_back(&entries[next++]);
    }
  }
  return out;
}

// Example: for snapshots 0 to 4 where only 2 is self-contained and n = 4, the list is built by
// applying 2, 3 and 4 in turn, starting from empty.
std::vector<const FileEntry*> snapshot_files(std::span<const Snapshot> snapshots, std::size_t n) {
  std::size_t first = 0;
  // Snapshot 0 is never tested. If nothing above it is self-contained, replay starts there.
  for (std::size_t i = n; i >= 1; --i) {
    if (snapshots[i].is_self_contained()) {
      first = i;
      break;
    }
  }
  std::vector<const FileEntry*> list;
  for (std::size_t i = first; i <= n; ++i) list = snapshots[i].apply(list);
  return list;
}

// Rebuilds when the snapshot count differs from the one the cache was made for. A count of zero
// with a non-empty cache also resets it to empty.
const std::vector<const FileEntry*>& Index::last_list() const {
  if (last_list_for_ != snapshots.size() || (snapshots.empty() && !last_list_.empty())) {
    last_list_ = snapshots.empty() ? std::vector<const FileEntry*>{}
                                   : snapshot_files(snapshots, snapshots.size() - 1);
    last_list_for_ = snapshots.size();
  }
  return last_list_;
}

// Versions below 7 have no features word. Unknown bits give an unsupported error rather than
// invalid data, with their positions listed, e.g. bits 3 and 5 give "features 3, 5".
zub::Result<std::uint64_t> read_features(Reader& r, std::uint16_t version) {
  if (version < 7) return std::uint64_t{0};
  const std::uint64_t features = ZUB_TRY(r.u64());
  const std::uint64_t unknown = features & ~std::uint64_t{7};
  if (unknown == 0) return features;
  std::string bits;
  int n = 0;
  for (int b = 3; b < 64; ++b) {
    if (!(unknown >> b & 1)) continue;
    if (n++) bits += ", ";
    bits += std::to_string(b);
  }
  return zub::Error::unsupported("archive needs format feature" + std::string(n > 1 ? "s" : "") + " " +
                                 bits + ", which this zub does not know (made by a newer zub?)");
}

// Checks the version, then reads only the features word and, if the chained bit is set, the link.
zub::Result<std::optional<ChainLink>> Index::chain_link(zub::ByteView bytes, std::uint16_t version) {
  if (version < kMinIndexVersion || version > kIndexVersion) return bad("unsupported index version");
  Reader r(bytes);
  const std::uint64_t features = ZUB_TRY(read_features(r, version));
  if (!(features & kFeatureChained)) return std::optional<ChainLink>();
  return std::optional<ChainLink>(ZUB_TRY(read_link(r)));
}

// A chained segment needs a base and a full one must not have one. The base's table sizes must
// match the link's counts exactly.
zub::Result<Index> Index::decode_onto(zub::ByteView bytes, std::uint16_t version, std::optional<Index> base) {
  if (version < kMinIndexVersion || version > kIndexVersion) return bad("unsupported index version");
  Reader r(bytes);
  const std::uint64_t features = ZUB_TRY(read_features(r, version));
  std::optional<ChainLink> link;
  if (features & kFeatureChained) link = ZUB_TRY(read_link(r));
  if (link && !base) return bad("chained index without its base");
  if (!link && base) return bad("full index given a base");

  Index idx;
  if (link) {
    idx = std::move(*base);
    if (idx.blocks.size() != link->base_blocks || idx.chunks.size() != link->base_chunks ||
        idx.snapshots.size() != link->base_snapshots)
      return bad("chained index does not match its base");
  }
  // Resolve the base's newest list before new snapshots change the count.
  idx.last_list();
  // The list is moved out, and `last_list_for_` is set to 0 so the cache reads as stale until
  // decoding finishes.
  std::vector<const FileEntry*> list = std::move(idx.last_list_);
  idx.last_list_for_ = 0;
  const std::size_t first_new = idx.snapshots.size();
  // For a full segment, both values are 0, so the scan below starts out assuming no hard links.
  const bool base_without_hard_links = idx.no_hard_links_for_ == first_new;

  const Layout layout{version, (features & kFeatureMetadata) != 0, (features & kFeatureEdits) != 0};
  ZUB_TRY(read_blocks(r, version, idx.blocks));
  ZUB_TRY(read_chunks(r, version, idx.blocks, idx.chunks));
  // Copies in the first new snapshot are checked against the base's newest list.
  ZUB_TRY(read_snapshots(r, layout, list.size(), idx.chunks, idx.snapshots));
  if (!r.at_end()) return bad("unexpected trailing index data");
  // Checked after reading, since a base plus this segment's counts may reach the limit.
  if (idx.blocks.size() >= kTableLimit || idx.chunks.size() >= kTableLimit || idx.snapshots.size() >= kTableLimit)
    return bad("index tables too large");

  // The hard-link check is skipped for every new list only if neither the base nor any new entry
  // holds a hard link.
  bool without_hard_links = base_without_hard_links;
  for (std::size_t i = first_new; i < idx.snapshots.size() && without_hard_links; ++i)
    for (const FileEntry& e : idx.snapshots[i].entries) without_hard_links &= e.kind != kHardLink;
  for (std::size_t i = first_new; i < idx.snapshots.size(); ++i) {
    list = idx.snapshots[i].apply(list);
    // Each new list is checked, because a hard link must name a regular file earlier in that same
    // list.
    if (!without_hard_links) ZUB_TRY(check_hard_links(list));
  }
  idx.last_list_ = std::move(list);
  idx.last_list_for_ = idx.snapshots.size();
  // 0 means the flag must be recomputed, unless a later decode starts from zero snapshots.
  idx.no_hard_links_for_ = without_hard_links ? idx.snapshots.size() : 0;
  return idx;
}

// Record counts are written as totals minus the base counts. Mismatched link arguments throw
// `std::logic_error` rather than producing a segment that would fail to decode.
zub::Bytes Index::encode_part(const Index& index, std::uint64_t features, const std::optional<ChainLink>& link) {
  if (bool(features & kFeatureChained) != link.has_value())
    throw std::logic_error("encode_part: chain link and features disagree");
  const std::size_t nb = link ? link->base_blocks : 0;
  const std::size_t nc = link ? link->base_chunks : 0;
  const std::size_t ns = link ? link->base_snapshots : 0;
  if (nb > index.blocks.size() || nc > index.chunks.size() || ns > index.snapshots.size())
    throw std::logic_error("encode_part: link counts exceed the index");

  zub::Bytes out;
  zub::put_le<std::uint64_t>(out, features);
  if (link) {
    zub::put_le<std::uint64_t>(out, link->base_end);
    zub::put_le<std::uint32_t>(out, link->base_blocks);
    zub::put_le<std::uint32_t>(out, link->base_chunks);
    zub::put_le<std::uint32_t>(out, link->base_snapshots);
    zub::put_le<std::uint32_t>(out, link->depth);
  }
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(index.blocks.size() - nb));
  for (std::size_t i = nb; i < index.blocks.size(); ++i) write_block(out, index.blocks[i]);
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(index.chunks.size() - nc));
  for (std::size_t i = nc; i < index.chunks.size(); ++i) write_chunk(out, index.chunks[i]);
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(index.snapshots.size() - ns));
  // The features decide whether snapshots are written as edits and whether entries carry metadata.
  for (std::size_t i = ns; i < index.snapshots.size(); ++i) write_snapshot(out, index.snapshots[i], features);
  return out;
}

}  // namespace format
