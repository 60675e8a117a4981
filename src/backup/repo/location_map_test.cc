/*
 * Checks which location merge_location keeps when one blob is listed twice, and that data and tree
 * blobs with one id stay apart. Also checks how merge_segment handles empty, trailing, cut-off and
 * oversized records built with encode_index_segment.
 */
#include "backup/repo/location_map.h"

#include <gtest/gtest.h>

#include "backup/repo/index_segment_record.h"

namespace backup::repo {
namespace {

Id id_of_byte(std::uint8_t b) {
  Id id{};
  id.fill(b);
  return id;
}

// Every location made here has length 100 and, unless given, kind 1, so the map is read back under
// key kind 1.
Location at(std::uint8_t pack, std::uint64_t offset, std::uint8_t kind = 1) {
  return Location{id_of_byte(pack), offset, 100, kind};
}

// In the fourth case the pack set is not empty but holds neither pack, so the held location has no
// protection and the later one replaces it.
TEST(MergeLocation, Rules) {
  const Id blob = id_of_byte(7);
  const PackSet p1_only{id_of_byte(1)};
  const PackSet both{id_of_byte(1), id_of_byte(2)};
  const PackSet none;
  const struct {
    const char* name;
    const PackSet* packs;
    Location first, second, held;
  } cases[] = {
      {"listed pack wins when read first", &p1_only, at(1, 0), at(2, 0), at(1, 0)},
      {"listed pack wins when read last", &p1_only, at(2, 0), at(1, 0), at(1, 0)},
      {"both listed: the last merged", &both, at(1, 0), at(2, 0), at(2, 0)},
      {"neither listed: the last merged", &p1_only, at(3, 0), at(4, 0), at(4, 0)},
      {"no packs at all: the last merged", &none, at(1, 0), at(2, 0), at(2, 0)},
      {"same pack, later offset", &p1_only, at(1, 0), at(1, 9), at(1, 9)},
  };
  // Each case starts from an empty map, so the first merge always inserts and only the second
  // merge exercises the keep-or-replace rule.
  for (const auto& c : cases) {
    LocationMap map;
    merge_location(map, blob, c.first, *c.packs);
    merge_location(map, blob, c.second, *c.packs);
    ASSERT_EQ(map.size(), 1u) << c.name;
    EXPECT_EQ(map.at(BlobKey{1, blob}), c.held) << c.name;
  }
}

TEST(MergeLocation, KindsAreSeparateKeys) {
  // an empty folder's tree and a four-byte file of zeros have one id
  const Id same = id_of_byte(0x42);
  LocationMap map;
  merge_location(map, same, at(1, 0, 1), {});
  merge_location(map, same, at(1, 500, 2), {});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(BlobKey{1, same}).offset, 0u);
  EXPECT_EQ(map.at(BlobKey{2, same}).offset, 500u);
}

zub::Bytes record_of(const std::vector<IndexEntry>& entries) { return encode_index_segment(entries); }

TEST(MergeSegment, CountsAndTruncation) {
  const std::vector<IndexEntry> two = {{id_of_byte(1), at(9, 0)}, {id_of_byte(2), at(9, 100, 2)}};
  const zub::Bytes full = record_of(two);
  // Four count bytes plus 77 per entry gives 158 bytes for two entries.
  ASSERT_EQ(full.size(), 4u + 2 * 77);

  LocationMap map;
  ASSERT_TRUE(merge_segment(map, full, {}).ok());
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(BlobKey{2, id_of_byte(2)}), at(9, 100, 2));

  LocationMap empty;
  ASSERT_TRUE(merge_segment(empty, record_of({}), {}).ok());
  EXPECT_TRUE(empty.empty());

  zub::Bytes trailing = full;
  trailing.insert(trailing.end(), {1, 2, 3});
  LocationMap with_tail;
  // The three extra bytes after the second entry are ignored, not treated as an error.
  EXPECT_TRUE(merge_segment(with_tail, trailing, {}).ok());
  EXPECT_EQ(with_tail.size(), 2u);

  // N = 2 with 4 + 77 + 76 bytes: the first entry merged, then the failure
  const zub::Bytes cut(full.begin(), full.end() - 1);
  LocationMap partial;
  auto r = merge_segment(partial, cut, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "archive metadata is truncated");
  EXPECT_EQ(partial.size(), 1u);

  // Both lengths are below the four count bytes, so the record fails before any entry is read.
  for (std::size_t n : {0, 3}) {
    LocationMap m;
    auto short_record = merge_segment(m, zub::ByteView(full.data(), n), {});
    ASSERT_FALSE(short_record.ok());
    EXPECT_EQ(short_record.error().message(), "archive metadata is truncated");
  }

  // a huge count reserves nothing and fails at the first missing entry
  zub::Bytes hostile = {0xff, 0xff, 0xff, 0xff};
  LocationMap h;
  // With a count of 0xffffffff and no entry bytes, the first loop step finds 0 bytes left and
  // fails.
  EXPECT_FALSE(merge_segment(h, hostile, {}).ok());
}

// merge_segment does not check the kind byte, so kind 9 becomes a key of its own.
TEST(MergeSegment, OddKindsAreKeptAsTheyAre) {
  LocationMap map;
  ASSERT_TRUE(merge_segment(map, record_of({{id_of_byte(5), at(1, 0, 9)}}), {}).ok());
  EXPECT_EQ(map.count(BlobKey{9, id_of_byte(5)}), 1u);
}

}  // namespace
}  // namespace backup::repo
