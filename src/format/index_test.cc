/*
 * Tests the index segment decoder: full segments written in the layouts of versions 1 to 7 must
 * decode back to the same Index, chained segments must decode onto their base, and each refusal
 * must give its exact message and error kind. A replacement global operator new records the
 * largest allocation while a flag is set, so one test can show that huge counts in a tiny segment
 * reserve no large buffers. sample_index builds a small but varied index and chained_history adds
 * snapshots that copy their predecessor's list. Most tests change one field of such an index,
 * encode it with encode_segment or Index::encode_part, and compare what decode_onto returns.
 */
#include "format/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "format/testing.h"

// The replacement operators below pair malloc with free, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Designated initializers of snapshots leave the other members empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The largest single allocation made while `g_track` is set, to show that a
// tiny segment claiming huge counts reserves nothing large.
namespace {
// These are atomics so that allocations made on other threads while tracking is on do not race
// with the test's own reads and writes of them.
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads `seen`, so the loop retries until g_largest is at
    // least n. With seen 100, n 4000 stores 4000; n 50 leaves it untouched.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, so a zero-size request asks for one byte instead of being mistaken
  // for an allocation failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete go to free, so every form matches the malloc in operator new
// above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace format {
namespace {

using testing::encode_segment;
using testing::make_file;

// Two blocks, four chunks, and `snapshots` snapshots of a few entries each.
Index sample_index(std::uint16_t version, int snapshots = 1) {
  Index idx;
  // Block 0 holds 100 decoded bytes stored as 60 from byte 8, and block 1 holds 64 bytes stored as
  // they are from byte 68 = 8 + 60. These offsets therefore also equal what a version 2 reader
  // derives, since version 2 writes no offsets.
  idx.blocks = {{.raw = 100, .stored = 60, .offset = 8, .kind = 0, .codec = 1},
                {.raw = 64, .stored = 64, .offset = 68, .kind = 2, .codec = 0}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    // i = 0..3 gives 30-byte chunks at block 0 offset 0, block 0 offset 30, block 1 offset 0 and
    // block 1 offset 30.
    ChunkRef c{.block = i / 2, .offset = (i % 2) * 30, .length = 30};
    // The digest length matches what encode_segment writes for the version. Filling only those
    // bytes lets the decoded chunks compare equal to these.
    const std::size_t digest_len = version >= 5 ? 32 : version >= 3 ? 16 : 0;
    for (std::size_t k = 0; k < digest_len; ++k) c.digest[k] = static_cast<std::uint8_t>(i * 7 + k);
    idx.chunks.push_back(c);
  }
  // Chunk 4 uses recipe 3, whose element width is 4, and spans bytes 60..64, ending exactly at
  // block 1's decoded length. Chunk 5 is an XOR delta with the same length 4 against chunk 4.
  if (version >= 4) idx.chunks.push_back({.block = 1, .offset = 60, .length = 4, .recipe = 3});
  if (version >= 4) idx.chunks.push_back({.block = 1, .offset = 0, .length = 4, .recipe = 4, .base = 4});
  // This is chunk 4 below version 4 and chunk 6 from version 4. Offset 64 with length 0 ends
  // exactly at block 1's decoded end.
  idx.chunks.push_back({.block = 1, .offset = 64, .length = 0});  // empty chunk at the very end
  for (int s = 0; s < snapshots; ++s) {
    std::vector<FileEntry> entries = {make_file("a.txt", idx.chunks, {0, 1}),
                                      make_file("b/c.bin", idx.chunks, {2, 3, 0}),
                                      make_file("empty", idx.chunks, {})};
    if (version >= 3) entries[1].mtime = s;
    // Below version 3 no snapshot time is written, so the expected time is 0 to match what
    // decoding yields.
    idx.snapshots.push_back(Snapshot::full(version >= 3 ? 1'600'000'000 + s : 0, std::move(entries)));
  }
  return idx;
}

TEST(Index, FullSegmentsOfEveryVersionRoundTrip) {
  // Versions 1 and 2 get a single snapshot because their layout has no snapshot count. Only
  // version 7 has a feature word, and its bits 0 and 1 are the known ones.
  for (std::uint16_t v = 1; v <= 7; ++v) {
    const Index idx = sample_index(v, v >= 3 ? 3 : 1);
    for (const std::uint64_t features : v == 7 ? std::vector<std::uint64_t>{0, 1, 2, 3} : std::vector<std::uint64_t>{0}) {
      const zub::Bytes seg = encode_segment(idx, v, features);
      auto back = Index::decode_onto(seg, v, std::nullopt);
      ASSERT_TRUE(back.ok()) << "v" << v << ": " << back.error().message();
      EXPECT_EQ(*back, idx) << "v" << v << " features " << features;
      // Each snapshot built by sample_index lists three entries: a.txt, b/c.bin and empty.
      EXPECT_EQ(back->last_list().size(), 3u);
    }
  }
}

TEST(Index, VersionTwoBlocksFollowEachOtherFromByteEight) {
  Index idx = sample_index(2);
  // Version 2 derives block offsets from the stored lengths: 8, then 8 + 60 = 68. The 999 set here
  // is dropped.
  idx.blocks[1].offset = 999;  // not written in version 2
  auto back = Index::decode_onto(encode_segment(idx, 2, 0), 2, std::nullopt);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->blocks[0].offset, 8u);
  EXPECT_EQ(back->blocks[1].offset, 68u);
  ASSERT_EQ(back->snapshots.size(), 1u);
  EXPECT_EQ(back->snapshots[0].time, 0);
}

// An index of `n` snapshots where each later one copies its predecessor's list
// and adds one entry.
Index chained_history(int n) {
  // Snapshot s copies the whole previous list and adds one new entry. With n = 2 the last list is
  // 3 copied entries plus "s1".
  Index idx = sample_index(7);
  for (int s = 1; s < n; ++s) {
    Snapshot snap;
    snap.time = 1'700'000'000 + s;
    const auto prev = idx.snapshots.back().entry_count();
    snap.edits = {{Edit::kCopy, 0, static_cast<std::uint32_t>(prev)}, {Edit::kNew, 0, 1}};
    snap.entries = {make_file("s" + std::to_string(s), idx.chunks, {1})};
    idx.snapshots.push_back(std::move(snap));
  }
  return idx;
}

TEST(Index, ChainedSegmentsRoundTripOntoTheirBase) {
  Index whole = chained_history(2);
  whole.blocks.push_back({.raw = 10, .stored = 10, .offset = 500, .codec = 0});
  whole.chunks.push_back({.block = 2, .offset = 0, .length = 10});
  whole.snapshots.back().entries.push_back(make_file("new", whole.chunks, {7}));
  // The appended entry "new" uses chunk 7 in the new block 2. The final kNew edit must now count
  // two entries, giving a last list of 3 + 2 = 5.
  whole.snapshots.back().edits.back().count = 2;

  Index base = sample_index(7);
  // The link gives sample_index(7)'s own counts: 2 blocks, 7 chunks and 1 snapshot. The part
  // therefore carries only the block, chunk and snapshot beyond them.
  const ChainLink link{.base_end = 400, .base_blocks = 2, .base_chunks = 7, .base_snapshots = 1, .depth = 1};
  const zub::Bytes part = Index::encode_part(whole, 7, link);
  auto l = Index::chain_link(part, 7);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(**l, link);
  auto back = Index::decode_onto(part, 7, base);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, whole);
  EXPECT_EQ(back->last_list().size(), 5u);
  EXPECT_EQ(back->last_list().back()->name, "new");
  // Encoding twice gives the same bytes.
  EXPECT_EQ(Index::encode_part(*back, 7, link), part);

  // Three refusals follow: a chained part with no base, a full segment given a base, and a base
  // whose snapshot count (2) differs from the link's 1.
  EXPECT_EQ(Index::decode_onto(part, 7, std::nullopt).error().message(), "chained index without its base");
  EXPECT_EQ(Index::decode_onto(encode_segment(base, 7, 3), 7, base).error().message(), "full index given a base");
  Index other = sample_index(7, 2);
  EXPECT_EQ(Index::decode_onto(part, 7, other).error().message(), "chained index does not match its base");
}

TEST(Index, ChainDepthLimits) {
  const Index base = sample_index(7);
  // Depths 1 and 64 are accepted while 0 and 65 are refused. chain_link alone already refuses a
  // bad depth.
  for (const std::uint32_t depth : {0u, 1u, 64u, 65u}) {
    // whole equals base, so the part adds nothing beyond the link and only the depth decides the
    // outcome.
    Index whole = base;
    const ChainLink link{.base_end = 400, .base_blocks = 2, .base_chunks = 7, .base_snapshots = 1, .depth = depth};
    const zub::Bytes part = Index::encode_part(whole, 7, link);
    auto got = Index::decode_onto(part, 7, base);
    if (depth == 1 || depth == 64) {
      EXPECT_TRUE(got.ok()) << depth;
    } else {
      EXPECT_EQ(got.error().message(), "index chain too long") << depth;
      EXPECT_EQ(Index::chain_link(part, 7).error().message(), "index chain too long");
    }
  }
}

TEST(Index, UnknownFeatureBitsAreNamed) {
  const Index idx = sample_index(7);
  struct Case {
    std::uint64_t features;
    const char* want;
  };
  // Feature numbers are bit positions. 8 sets bit 3, 24 sets bits 3 and 4, and the last case sets
  // known bits 0 and 1 plus bits 9 and 63. Only the unknown bits are named, in ascending order.
  const Case cases[] = {
      {8, "archive needs format feature 3, which this zub does not know (made by a newer zub?)"},
      {24, "archive needs format features 3, 4, which this zub does not know (made by a newer zub?)"},
      {(1ull << 63) | 512 | 3, "archive needs format features 9, 63, which this zub does not know (made by a newer zub?)"},
  };
  for (const Case& c : cases) {
    zub::Bytes seg = encode_segment(idx, 7, 3);
    zub::Bytes word;
    zub::put_le<std::uint64_t>(word, c.features);
    // This overwrites the segment's first eight bytes, the little-endian feature word that a
    // version 7 segment starts with.
    std::copy(word.begin(), word.end(), seg.begin());
    const auto got = Index::decode_onto(seg, 7, std::nullopt);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), zub::ErrorKind::Unsupported);
  }
}

// Every refusal of a decoded segment, made by changing a sound index.
TEST(Index, RefusesInconsistentSegments) {
  struct Case {
    const char* want;
    std::function<void(Index&)> change;
    std::uint16_t version = 7;
  };
  // Worked cases: raw (1 << 30) + 1 is one past kMaxBlockRaw. Length 3 under recipe 1 is not a
  // multiple of its width 2, and length 2 under recipe 3 is not a multiple of 4. The empty chunk 6
  // at offset 64 fails once its length is 1, since 65 > 64.
  const std::vector<Case> cases = {
      {"unsupported index version", [](Index&) {}, 8},
      {"unsupported index version", [](Index&) {}, 0},
      {"unknown codec in archive", [](Index& i) { i.blocks[0].codec = 4; }},
      {"block too large", [](Index& i) { i.blocks[0].raw = (1ull << 30) + 1; }},
      {"block too large", [](Index& i) { i.blocks[0].stored = (1ull << 31) + 1; }},
      {"bad block position", [](Index& i) { i.blocks[1].offset = UINT64_MAX - 10; }},
      {"unknown chunk recipe", [](Index& i) { i.chunks[0].recipe = 8; }},
      {"invalid weight chunk length", [](Index& i) { i.chunks[4].recipe = 1, i.chunks[4].length = 3; }},
      {"invalid weight chunk length", [](Index& i) { i.chunks[4].length = 2; }},
      {"invalid weight chunk length", [](Index& i) { i.chunks[6].recipe = 1; }},
      {"delta base must be an earlier chunk", [](Index& i) { i.chunks[5].base = 5; }},
      {"delta chains or unequal base lengths are forbidden",
       [](Index& i) { i.chunks[4].recipe = 4, i.chunks[4].base = 0, i.chunks[4].length = 30, i.chunks[4].offset = 0; i.chunks[5].length = 30; i.chunks[5].offset = 0; }},
      {"delta chains or unequal base lengths are forbidden", [](Index& i) { i.chunks[5].base = 0; }},
      {"chunk refers to a missing block", [](Index& i) { i.chunks[0].block = 2; }},
      {"chunk lies outside its block", [](Index& i) { i.chunks[6].length = 1; }},
      {"chunk lies outside its block", [](Index& i) { i.chunks[1].offset = UINT32_MAX; }},
      {"file refers to a missing chunk", [](Index& i) { i.snapshots[0].entries[0].chunks[0] = 7; }},
      {"snapshot copies outside the previous snapshot",
       [](Index& i) { i.snapshots.push_back({.time = 5, .edits = {{Edit::kCopy, 1, 3}}}); }},
      {"snapshot copies outside the previous snapshot",
       [](Index& i) { i.snapshots.push_back({.time = 5, .edits = {{Edit::kCopy, 0, 0}}}); }},
      {"snapshot copies outside the previous snapshot",
       [](Index& i) { i.snapshots.push_back({.time = 5, .edits = {{Edit::kCopy, UINT32_MAX, 2}}}); }},
      {"snapshot copies an entry twice",
       [](Index& i) { i.snapshots.push_back({.time = 5, .edits = {{Edit::kCopy, 0, 3}, {Edit::kCopy, 1, 1}}}); }},
      {"empty snapshot edit", [](Index& i) { i.snapshots.push_back({.time = 5, .edits = {{Edit::kNew, 0, 0}}}); }},
      {"unknown snapshot edit",
       [](Index& i) { i.snapshots.push_back({.time = 5, .edits = {{static_cast<Edit::Tag>(2), 0, 1}}}); }},
      {"hard link does not name an earlier regular file",
       [](Index& i) {
         FileEntry h;
         h.name = "h";
         h.kind = kHardLink;
         h.link = "nothing";
         h.digest = empty_digest();
         i.snapshots[0].entries.push_back(h);
         // Counting the entry in the first edit makes it part of snapshot 0, so the refusal comes
         // from its link naming no earlier regular file.
         i.snapshots[0].edits[0].count++;
       }},
  };
  for (const Case& c : cases) {
    Index idx = sample_index(7);
    c.change(idx);
    // Each segment is written as version 7 with features 3. Only the version passed to decode_onto
    // varies, to reach the version refusals.
    const zub::Bytes seg = encode_segment(idx, 7, 3);
    const auto got = Index::decode_onto(seg, c.version, std::nullopt);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), zub::ErrorKind::InvalidData);
  }
}

TEST(Index, TrailingBytesAndHugeCountsInATinySegment) {
  zub::Bytes seg = encode_segment(sample_index(7), 7, 3);
  seg.push_back(0);
  EXPECT_EQ(Index::decode_onto(seg, 7, std::nullopt).error().message(), "unexpected trailing index data");

  // From here every allocation is tracked. Tracking is switched off before the limit is checked.
  g_largest = 0;
  g_track = true;
  // features, then a block count of 2^32 - 1 and nothing behind it.
  for (const int table : {0, 1, 2}) {
    // The segment is the features word, then `table` zero counts (blocks, then chunks), then 2^32
    // - 1 as the next table's count with no data behind it.
    zub::Bytes tiny;
    zub::put_le<std::uint64_t>(tiny, 3);
    for (int k = 0; k < table; ++k) zub::put_le<std::uint32_t>(tiny, 0);
    zub::put_le<std::uint32_t>(tiny, UINT32_MAX);
    EXPECT_EQ(Index::decode_onto(tiny, 7, std::nullopt).error().message(), "archive metadata is truncated");
  }
  // One snapshot with 2^32 - 1 edits, and one with a new edit of 2^32 - 1 entries.
  for (const bool entries : {false, true}) {
    zub::Bytes tiny;
    zub::put_le<std::uint64_t>(tiny, 3);
    zub::put_le<std::uint32_t>(tiny, 0);
    zub::put_le<std::uint32_t>(tiny, 0);
    // One snapshot with time 0 follows zero blocks and zero chunks. Its edit count, or the count
    // after an edit whose tag byte is 1, is 2^32 - 1.
    zub::put_le<std::uint32_t>(tiny, 1);
    zub::put_le<std::int64_t>(tiny, 0);
    if (entries) {
      zub::put_le<std::uint32_t>(tiny, 1);
      tiny.push_back(1);
    }
    zub::put_le<std::uint32_t>(tiny, UINT32_MAX);
    EXPECT_EQ(Index::decode_onto(tiny, 7, std::nullopt).error().message(), "archive metadata is truncated");
  }
  g_track = false;
  // An allocation sized by any of the claimed counts would be far above 4096 bytes.
  EXPECT_LT(g_largest.load(), 4096u);
}

TEST(Index, EmptySnapshotsAndCopies) {
  Index idx = chained_history(1);
  Snapshot ten;
  for (int k = 0; k < 10; ++k) ten.entries.push_back(make_file("f" + std::to_string(k), idx.chunks, {0}));
  ten.edits = {{Edit::kNew, 0, 10}};
  idx.snapshots.push_back(ten);
  // Snapshot 2 lists entries 5..9 of the ten-entry snapshot before entries 0..4, so its first file
  // is f5.
  idx.snapshots.push_back({.time = 9, .edits = {{Edit::kCopy, 5, 5}, {Edit::kCopy, 0, 5}}});
  // Snapshot 3 has no edits, which makes the last list empty.
  idx.snapshots.push_back({.time = 10});  // no edits: empty
  auto back = Index::decode_onto(encode_segment(idx, 7, 3), 7, std::nullopt);
  ASSERT_TRUE(back.ok()) << back.error().message();
  const auto third = snapshot_files(back->snapshots, 2);
  ASSERT_EQ(third.size(), 10u);
  EXPECT_EQ(third[0]->name, "f5");
  EXPECT_EQ(third[0], &back->snapshots[1].entries[5]);  // references, not copies
  EXPECT_TRUE(back->last_list().empty());

  // Copying one entry from the empty snapshot 3 lies outside it.
  idx.snapshots.push_back({.time = 11, .edits = {{Edit::kCopy, 0, 1}}});
  EXPECT_EQ(Index::decode_onto(encode_segment(idx, 7, 3), 7, std::nullopt).error().message(),
            "snapshot copies outside the previous snapshot");
}

TEST(Index, SnapshotFilesStartsAtTheLatestSelfContainedSnapshot) {
  Index idx = chained_history(6);
  // Snapshot 3 (from 0) becomes self-contained; 0 to 2 are then never applied,
  // which a damaged snapshot 1 shows.
  Snapshot& s3 = idx.snapshots[3];
  s3.edits = {{Edit::kNew, 0, 2}};
  s3.entries = {make_file("x", idx.chunks, {0}), make_file("y", idx.chunks, {1})};
  // Start 1000 would be out of range if snapshot 1 were applied. The expected list shows that
  // listing snapshot 5 starts from snapshot 3.
  idx.snapshots[1].edits[0].start = 1000;
  const auto list = snapshot_files(idx.snapshots, 5);
  std::vector<std::string> names;
  for (auto* e : list) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "s4", "s5"}));
}

}  // namespace
}  // namespace format
