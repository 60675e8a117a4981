/*
 * Tests FF stuffing of words, the order of pad bits, and sequential partitions that begin inside a
 * byte.
 */
#include "ostrel/jpeg/bit_writer.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(BitWriterTest, StuffsEveryFfByte) {
  BitWriter w(0);
  write_ff_encoded(w, ~std::uint64_t{0});
  EXPECT_EQ(w.output_bytes.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(w.output_bytes[i], i % 2 == 0 ? 0xFF : 0x00);

  BitWriter words(64);
  words.write(0xFFFF, 16);
  words.write(0x1234, 16);
  words.write(0xABCD, 16);
  words.write(0x00FF, 16);
  EXPECT_TRUE(words.output_bytes.empty());  // exactly full: nothing out yet
  // The one extra bit forces the full register out as a word that holds FF bytes, so each FF is
  // stuffed; the new bit then sits alone at the top of the register.
  words.write(1, 1);
  EXPECT_EQ(words.output_bytes, (zub::Bytes{0xFF, 0x00, 0xFF, 0x00, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(words.current_bit, 63u);
}

TEST(BitWriterTest, PaddingBits) {
  struct Case {
    std::uint8_t pad;
    std::uint32_t pending_bits;
    std::uint8_t expected;
  };
  // three pending bits 101, then the pad bits: bit i of the pad byte for the i-th
  for (const Case c : {Case{0xFF, 3, 0xBF}, Case{0x00, 3, 0xA0}, Case{0x7F, 3, 0xBF}, Case{0x01, 3, 0xB0}}) {
    BitWriter w(8);
    w.write(0b101, c.pending_bits);
    w.pad(c.pad);
    ASSERT_EQ(w.output_bytes.size(), 1u);
    EXPECT_EQ(w.output_bytes[0], c.expected) << int(c.pad);
    EXPECT_EQ(w.current_bit, 64u);
  }
  BitWriter ff(8);
  ff.write(0x7F, 7);
  ff.pad(0xFF);
  // Seven ones plus a pad bit of one make FF, which pad stuffs like any other byte.
  EXPECT_EQ(ff.output_bytes, (zub::Bytes{0xFF, 0x00}));
}

TEST(BitWriterTest, OverhangAndWholeBytes) {
  BitWriter w(8, 0xA0, 3);
  w.write(0b11111, 5);
  w.write(0b1, 1);
  w.flush_whole_bytes();
  EXPECT_EQ(w.output_bytes, (zub::Bytes{0xBF}));
  EXPECT_EQ(w.current_bit, 63u);  // the unfinished byte stays
}

}  // namespace
}  // namespace ostrel
