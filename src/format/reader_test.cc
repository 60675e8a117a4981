/*
 * Tests Reader: little-endian decoding of each field type, that take returns views into the input,
 * that every short read fails with the truncation error without moving, and the string cases of
 * empty, invalid UTF-8 and a short body.
 */
#include "format/reader.h"

#include <gtest/gtest.h>

#include <functional>

namespace format {
namespace {

TEST(Reader, ReadsLittleEndianFieldsAndViews) {
  // The bytes decode in order as u8 7, u32 bytes 04 03 02 01 giving 0x01020304, eight 0xFF bytes
  // giving i64 -1, and a string of length 2 holding "hi". The final 0xAA is left for take(1).
  const zub::Bytes data = {7, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           2, 0, 0, 0, 'h', 'i', 0xAA};
  Reader r(data);
  EXPECT_EQ(*r.u8(), 7);
  EXPECT_EQ(*r.u32(), 0x01020304u);
  EXPECT_EQ(*r.i64(), -1);
  EXPECT_EQ(*r.str(), "hi");
  const auto v = r.take(1);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->data(), data.data() + data.size() - 1);  // a view, not a copy
  EXPECT_TRUE(r.at_end());
  const auto empty = r.take(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Reader, ShortReadsFailWithoutMoving) {
  const zub::Bytes data = {1, 2, 3};
  struct Case {
    const char* what;
    std::function<zub::Error(Reader&)> read;
  };
  const std::vector<Case> cases = {
      {"u32", [](Reader& r) { return r.u32().error(); }},
      {"i64", [](Reader& r) { return r.i64().error(); }},
      {"u64", [](Reader& r) { return r.u64().error(); }},
      {"take", [](Reader& r) { return r.take(4).error(); }},
      {"take huge", [](Reader& r) { return r.take(UINT64_MAX).error(); }},
  };
  // Three bytes are too few for every case. take(UINT64_MAX) checks that a huge count fails
  // instead of wrapping the bounds arithmetic.
  for (const auto& c : cases) {
    Reader r(data);
    const zub::Error e = c.read(r);
    EXPECT_EQ(e.message(), "archive metadata is truncated") << c.what;
    EXPECT_EQ(e.kind(), zub::ErrorKind::InvalidData);
    EXPECT_EQ(r.position(), 0u) << c.what;
  }
}

TEST(Reader, Strings) {
  const zub::Bytes empty = {0, 0, 0, 0};
  Reader a(empty);
  EXPECT_EQ(*a.str(), "");
  EXPECT_TRUE(a.at_end());

  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte.
  const zub::Bytes bad = {2, 0, 0, 0, 0xC3, 0x28};
  Reader b(bad);
  EXPECT_EQ(b.str().error().message(), "file name is not UTF-8");

  // The length field claims 9 bytes, but only one follows it.
  const zub::Bytes short_str = {9, 0, 0, 0, 'a'};
  Reader c(short_str);
  EXPECT_EQ(c.str().error().message(), "archive metadata is truncated");
  EXPECT_EQ(c.position(), 4u);  // the length field is consumed
}

}  // namespace
}  // namespace format
