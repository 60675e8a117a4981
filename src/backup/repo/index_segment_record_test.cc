/*
 * Checks the index segment layout byte by byte: the empty segment, then a two-entry segment whose
 * first entry is compared in hex.
 */
#include "backup/repo/index_segment_record.h"

#include <gtest/gtest.h>

#include "backup/repo/testing.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

TEST(IndexSegmentRecord, FourPlus77BytesPerEntryInTheOrderGiven) {
  // No entries give only the zero count.
  EXPECT_EQ(encode_index_segment({}), (zub::Bytes{0, 0, 0, 0}));
  const IndexEntry a{testing::id_filled(0xA1), {testing::id_filled(0xB1), 0x0102030405060708, 0x11223344, 2}};
  const IndexEntry b{testing::id_filled(0xA2), {testing::id_filled(0xB2), 7, 8, 1}};
  const std::vector<IndexEntry> entries{a, b};
  const zub::Bytes record = encode_index_segment(entries);
  ASSERT_EQ(record.size(), 4 + 77 * 2u);
  // The offset and length appear byte-reversed (little-endian), and the kind byte 02 sits between
  // the two ids.
  EXPECT_EQ(zub::blake3::to_hex(zub::ByteView(record).first(4 + 77)),
            "02000000"
            "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"
            "02"
            "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1"
            "0807060504030201"
            "44332211");
  // The second entry starts at 4 + 77 with its id byte.
  EXPECT_EQ(record[4 + 77], 0xA2);
}

}  // namespace
}  // namespace backup::repo
