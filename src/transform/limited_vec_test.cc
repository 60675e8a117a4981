/*
 * Tests that LimitedVec accepts writes up to its cap exactly and refuses any write that would pass
 * it as invalid data. A refused write appends no part of itself, an empty write always succeeds,
 * and take hands over the contents and leaves the buffer empty.
 */
#include "transform/limited_vec.h"

#include <gtest/gtest.h>

namespace transform {
namespace {

TEST(LimitedVec, RefusesAWriteThatWouldPassTheCapAndKeepsWhatItHeld) {
  LimitedVec out(10);
  const zub::Bytes four(4, 1), six(6, 2), one(1, 3);
  ASSERT_TRUE(out.write_all(four).ok());
  ASSERT_TRUE(out.write_all(six).ok());
  const auto r = out.write_all(one);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "transform output exceeds limit");
  // 4 + 6 bytes fill the cap of 10 exactly, and the refused 1-byte write left all ten in place.
  ASSERT_EQ(out.bytes.size(), 10u);
  EXPECT_EQ(out.bytes[3], 1);
  EXPECT_EQ(out.bytes[9], 2);
  // an empty write succeeds even on a full buffer
  EXPECT_TRUE(out.write_all({}).ok());
  EXPECT_EQ(out.take().size(), 10u);
  EXPECT_TRUE(out.bytes.empty());
}

TEST(LimitedVec, NeverWritesPartOfAnOversizedWrite) {
  LimitedVec out(5);
  const zub::Bytes seven(7, 9);
  EXPECT_FALSE(out.write_all(seven).ok());
  EXPECT_TRUE(out.bytes.empty());
  LimitedVec none(0);
  EXPECT_TRUE(none.write_all({}).ok());
  EXPECT_FALSE(none.write_all(zub::Bytes{1}).ok());
}

}  // namespace
}  // namespace transform
