// Reading one state: its newest segment, back along the chain, then forward.
#include <algorithm>

#include "archive/archive.h"
#include "archive/layout.h"
#include "codec/codec.h"
#include "util/blake3.h"

namespace pack {
namespace {

// Caps both the stored and the raw length of one index segment at 4 GiB, checked before any buffer
// is sized from them.
constexpr std::uint64_t kMaxSegment = 1ull << 32;  // stored and raw lengths

zub::Error damaged_footer() { return codec::invalid("archive footer is damaged"); }
zub::Error bad_location() { return codec::invalid("bad index location"); }
zub::Error bad_chain() { return codec::invalid("bad index chain"); }

// A segment read on the way back, with its link when it is chained.
struct Link {
  Segment segment;
  // Empty for the full segment at the root of the chain.
  std::optional<format::ChainLink> chain;
};

}  // namespace

zub::Result<Segment> read_segment(const zub::platform::File& file, std::uint64_t end,
                                  std::uint16_t header_version) {
  // The end must leave room for the 8-byte header and the 44-byte footer, so end - kFooterSize
  // below cannot underflow.
  if (end < kMinArchiveSize) return damaged_footer();
  zub::Bytes raw_footer(kFooterSize);
  ZUB_TRY(file.read_exact_at(raw_footer, end - kFooterSize));
  const Footer f = decode_footer(raw_footer);
  // The footer tag must fit the header version as index_version_for decides; a pair that does not
  // fit counts as a damaged footer.
  const auto version = index_version_for(header_version, f.tag);
  if (!version) return damaged_footer();

  // The overflow test comes first so the sum after it cannot wrap; the segment must lie between
  // the header and this footer.
  if (f.index_offset > UINT64_MAX - f.stored_length || f.stored_length > kMaxSegment ||
      f.index_offset < kHeaderSize || f.index_offset + f.stored_length > end - kFooterSize ||
      f.raw_length > kMaxSegment)
    return bad_location();

  zub::Bytes stored(static_cast<std::size_t>(f.stored_length));
  ZUB_TRY(file.read_exact_at(stored, f.index_offset));
  // Only the footer's 16 check bytes are compared, against the start of the digest.
  const auto digest = zub::blake3::hash(stored);
  if (!std::equal(f.check.begin(), f.check.end(), digest.begin()))
    return codec::invalid("archive index checksum mismatch");

  Segment s;
  s.bytes = ZUB_TRY(codec::zstd_frame(stored, f.raw_length));
  if (s.bytes.size() != f.raw_length) return codec::invalid("archive index size mismatch");
  s.raw_length = f.raw_length;
  s.index_offset = f.index_offset;
  s.version = *version;
  return s;
}

zub::Result<IndexState> read_index_at(const zub::platform::File& file, std::uint64_t end,
                                      std::uint16_t header_version) {
  // Back from the newest segment to the full one at the root.
  std::vector<Link> chain;
  // Each chained segment names the end of the state it builds on, and the walk reads that state
  // next until it meets a segment with no link.
  for (std::uint64_t e = end;;) {
    Segment seg = ZUB_TRY(read_segment(file, e, header_version));
    const auto link = ZUB_TRY(format::Index::chain_link(seg.bytes, seg.version));
    if (!link) {
      chain.push_back({std::move(seg), std::nullopt});
      break;
    }
    // A base must end at or before this segment's start, so every step moves back in the file; the
    // depth cap bounds the walk as well.
    if (seg.index_offset < link->base_end || chain.size() >= format::kMaxChainDepth) return bad_chain();
    e = link->base_end;
    chain.push_back({std::move(seg), link});
  }

  // Forward, each segment onto what the ones before it built.
  IndexState st;
  std::optional<format::Index> index;
  std::uint32_t depth = 0;
  std::uint64_t area_start = kHeaderSize;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->chain) {
      // Depths count up from 0 at the full segment: after a root, two chained segments must read 1
      // then 2.
      if (it->chain->depth != depth + 1) return bad_chain();
      depth = it->chain->depth;
      // A chained segment's new blocks must sit after its base state's end; the root's blocks sit
      // after the header.
      area_start = it->chain->base_end;
      st.chain_length += it->segment.raw_length;
    } else {
      st.full_length = it->segment.raw_length;
    }
    // Blocks before first_block were checked with an earlier segment; only the ones this segment
    // adds are checked here.
    const std::size_t first_block = index ? index->blocks.size() : 0;
    index = ZUB_TRY(format::Index::decode_onto(it->segment.bytes, it->segment.version, std::move(index)));
    zub::Bytes().swap(it->segment.bytes);  // decoded: its bytes are no longer needed
    for (std::size_t b = first_block; b < index->blocks.size(); ++b) {
      const format::BlockInfo& blk = index->blocks[b];
      if (blk.offset > UINT64_MAX - blk.stored) return codec::invalid("bad block position");
      if (blk.offset < area_start || blk.offset + blk.stored > it->segment.index_offset)
        return codec::invalid("block lies outside the archive data");
    }
  }
  // The chain holds at least one segment by now, so index is set.
  if (index->snapshots.empty()) return codec::invalid("archive has no snapshots");
  st.index = std::move(*index);
  st.depth = depth;
  return st;
}

}  // namespace pack
