/*
 * Checks the snapshot record codec against the shared sample: round trips with and without a
 * parent, a pinned byte layout, the parent flag rule, truncation at every length and refusal of a
 * host that is not UTF-8.
 */
#include "backup/repo/snapshot.h"

#include <gtest/gtest.h>

#include "backup/repo/testing.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

using testing::id_filled;
using testing::sample_snapshot;

TEST(Snapshot, RoundTripWithAndWithoutParent) {
  for (bool parent : {false, true}) {
    const Snapshot s = sample_snapshot(parent);
    const zub::Bytes record = s.encode();
    Snapshot expected = s;
    // encode drops the id, so the expected value takes whatever id is passed to decode.
    expected.id = id_filled(0x11);
    EXPECT_EQ(decode_snapshot(record, expected.id).value(), expected);
  }
  // A parent costs exactly its 32-byte id; the flag byte is there either way.
  EXPECT_EQ(sample_snapshot(true).encode().size(), sample_snapshot(false).encode().size() + 32);
}

TEST(Snapshot, LayoutIsPinned) {
  const zub::Bytes record = sample_snapshot(false).encode();
  EXPECT_EQ(zub::blake3::to_hex(record),
            "0700000000000000"          // seq
            "40c3336900000000"          // time
            "060000006c6170746f70"      // host
            "130000002f686f6d652f616e612f446f63756d656e7473"  // source
            "7171717171717171717171717171717171717171717171717171717171717171"
            "00"                        // no parent
            "03000000");                // skipped
}

TEST(Snapshot, ParentFlagOtherThanOneMeansNoParent) {
  zub::Bytes record = sample_snapshot(false).encode();
  // Without a parent the record ends with the flag byte and the 4-byte skipped count, so the flag
  // sits 5 bytes from the end.
  const std::size_t flag_at = record.size() - 5;
  record[flag_at] = 2;
  const Snapshot s = decode_snapshot(record, {}).value();
  EXPECT_FALSE(s.parent.has_value());
  EXPECT_EQ(s.skipped, 3u);
}

TEST(Snapshot, EveryPrefixIsTruncatedAndTrailingBytesAreIgnored) {
  for (bool parent : {false, true}) {
    zub::Bytes record = sample_snapshot(parent).encode();
    // Every length short of the full record, zero included, must fail as truncated and not with
    // any other error.
    for (std::size_t n = 0; n < record.size(); ++n) {
      const auto r = decode_snapshot(zub::ByteView(record).first(n), {});
      ASSERT_FALSE(r.ok()) << n;
      ASSERT_EQ(r.error().message(), "archive metadata is truncated") << n;
    }
    record.push_back(0xAA);
    EXPECT_TRUE(decode_snapshot(record, {}).ok());
  }
}

TEST(Snapshot, HostThatIsNotUtf8IsRefused) {
  Snapshot s = sample_snapshot(false);
  s.host = "\xFF";
  const auto r = decode_snapshot(s.encode(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file name is not UTF-8");
}

}  // namespace
}  // namespace backup::repo
