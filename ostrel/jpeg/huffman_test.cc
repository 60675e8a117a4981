/*
 * Tests code assignment and its refusals, the unit and EOB-run tables, tree space limits, the peek
 * table, and sequential block decoding through BitReader on small hand-built bit strings.
 */
#include "ostrel/jpeg/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/jpeg/bit_reader.h"
#include "ostrel/jpeg/jpeg_read.h"

namespace ostrel {
namespace {

// 16 counts (index = length - 1) and the symbols.
zub::Bytes table(std::initializer_list<std::pair<unsigned, unsigned>> counts, const zub::Bytes& symbols) {
  // Counts that are not named stay zero; the symbols follow the 16 count bytes.
  zub::Bytes t(16 + symbols.size(), 0);
  for (const auto& [length, count] : counts) t[length - 1] = static_cast<std::uint8_t>(count);
  std::copy(symbols.begin(), symbols.end(), t.begin() + 16);
  return t;
}

std::string first_line(const OstrelError& e) { return e.message().substr(0, e.message().find('\n')); }

TEST(HuffmanTest, CodeTableChecks) {
  EXPECT_EQ(first_line(HuffCodes::construct_from_segment(zub::Bytes(15, 0)).error()), "SOF too small");
  // The counts ask for three codes of length 2 but give only two symbol bytes, so the third symbol
  // is missing.
  EXPECT_EQ(first_line(HuffCodes::construct_from_segment(table({{2, 3}}, {1, 2})).error()), "SOF too small");
  // Codes 0 and 1 fill length 1; the third code would be 2, which needs two bits.
  EXPECT_EQ(first_line(HuffCodes::construct_from_segment(table({{1, 3}}, {1, 2, 3})).error()),
            "invalid huffman code layout, too many codes for a given length");
  zub::Bytes sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<std::uint8_t>(i));
  // Sixteen 4-bit codes fill that length exactly, ending at 1111.
  auto exact = HuffCodes::construct_from_segment(table({{4, 16}}, sixteen));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.value().symbol_codes[15], 15);
  EXPECT_EQ(exact.value().symbol_lengths[15], 4);

  // one code per length 1..15 and two of length 16: the last is all ones
  zub::Bytes counts(16, 1);
  counts[15] = 2;
  for (int i = 0; i < 17; ++i) counts.push_back(static_cast<std::uint8_t>(0x20 + i));
  // Canonical assignment gives 0, 10, 110 and so on up to fifteen bits, then 0xFFFE and 0xFFFF at
  // 16 bits; the second of those is refused.
  EXPECT_EQ(first_line(HuffCodes::construct_from_segment(counts).error()), "huffman code too large");
}

TEST(HuffmanTest, ValueAndEobTables) {
  // Codes 00, 01 and 10 go to 0x00, 0x30 and 0x05. 0x30 is EOB3, giving 2^4 - 1 = 15, and 0x05 has
  // five value bits.
  auto codes = HuffCodes::construct_from_segment(table({{2, 3}}, {0x00, 0x30, 0x05})).value();
  EXPECT_EQ(codes.longest_eob_run, 15);
  EXPECT_EQ(codes.symbol_codes[0x05], 2);
  EXPECT_EQ(codes.units[0x05].length, 2u + 5);
  EXPECT_EQ(codes.units[0x05].shifted_code, 2u << 5);
  EXPECT_EQ(codes.units[0x05].value_mask, 31u);
  // 0xF0 would be k = 15, which the EOB search never reaches.
  auto none = HuffCodes::construct_from_segment(table({{2, 2}}, {0x01, 0xF0})).value();
  EXPECT_EQ(none.longest_eob_run, 0);
}

TEST(HuffmanTest, TreeOutOfSpace) {
  // 255 codes of 16 bits below a chain of 8 zeros need more than 256 nodes
  zub::Bytes symbols;
  for (int i = 0; i < 255; ++i) symbols.push_back(static_cast<std::uint8_t>(i));
  const auto codes = HuffCodes::construct_from_segment(table({{16, 255}}, symbols)).value();
  auto refused = HuffTree::construct_hufftree(codes, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().exit_code(), ExitCode::UnsupportedJpeg);
  EXPECT_EQ(first_line(refused.error()), "Huffman table out of space");
  // With tolerate set, the codes that do not fit are skipped instead of failing the build.
  EXPECT_TRUE(HuffTree::construct_hufftree(codes, true).ok());
}

TEST(HuffmanTest, PeekAndIllegalCodes) {
  const auto codes = HuffCodes::construct_from_segment(table({{1, 1}}, {5})).value();
  const auto tree = HuffTree::construct_hufftree(codes, false).value();
  // The single code is 0, for symbol 5. Every peek with a clear top bit finds it, and no peek with
  // a set top bit finds any code.
  EXPECT_EQ(tree.peek[0x00].symbol, 5);
  EXPECT_EQ(tree.peek[0x7F].length, 1);
  EXPECT_EQ(tree.peek[0x80].length, HuffTree::kLongCode);
  // The first bit is 1, which leads to no code, so decoding fails.
  const zub::Bytes data = {0xF0, 0x00};
  Cursor cursor{data, 0};
  BitReader reader(cursor);
  auto symbol = reader.decode_symbol(tree);
  ASSERT_FALSE(symbol.ok());
  EXPECT_EQ(first_line(symbol.error()), "illegal Huffman code detected");
}

struct Tables {
  HuffTree dc;
  HuffTree ac;
};

Tables block_tables() {
  // The DC table's only symbol is size 0, coded by a single 0 bit.
  const auto dc = HuffCodes::construct_from_segment(table({{1, 1}}, {0x00})).value();
  // ZRL 000, EOB 001, run 3 010, value 011, 14 zeros then a value 100
  const auto ac = HuffCodes::construct_from_segment(table({{3, 5}}, {0xF0, 0x00, 0x30, 0x01, 0xE1})).value();
  return {HuffTree::construct_hufftree(dc, false).value(), HuffTree::construct_hufftree(ac, false).value()};
}

TEST(HuffmanTest, SequentialBlocks) {
  const Tables t = block_tables();
  {
    // DC 0, run 3 with size 0 (a zero at position 4), value 1 at 5, end of block
    const zub::Bytes data = {0b00100111, 0b00100000};
    Cursor cursor{data, 0};
    BitReader reader(cursor);
    std::array<std::int16_t, 64> block{};
    // Position 4 starts at 9 and must come back as 0.
    block[4] = 9;
    auto end = decode_block_seq(reader, t.dc, t.ac, block);
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(end.value(), 6u);
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(block[5], 1);
  }
  {
    // three ZRL and then the value at 63: no end-of-block code follows
    const zub::Bytes data = {0b00000000, 0b00100100, 0xFF, 0x00};
    Cursor cursor{data, 0};
    BitReader reader(cursor);
    std::array<std::int16_t, 64> block{};
    auto end = decode_block_seq(reader, t.dc, t.ac, block);
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(end.value(), 64u);
    EXPECT_EQ(block[63], 1);
    EXPECT_EQ(reader.num_bits % 8, 2u);  // 14 bits used of the first two bytes
  }
  {
    // a fourth ZRL runs past 63: an error in complete data ...
    const zub::Bytes data = {0, 0, 0, 0};
    Cursor cursor{data, 0};
    BitReader reader(cursor);
    std::array<std::int16_t, 64> block{};
    auto end = decode_block_seq(reader, t.dc, t.ac, block);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(first_line(end.error()), "If 0run is longer than the block must be truncated");
  }
  {
    // ... and the end of a truncated file, where it sets the last coefficient
    const zub::Bytes data = {0};
    Cursor cursor{data, 0};
    BitReader reader(cursor);
    std::array<std::int16_t, 64> block{};
    auto end = decode_block_seq(reader, t.dc, t.ac, block);
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(end.value(), 64u);
    EXPECT_EQ(block[63], 1);
    EXPECT_TRUE(reader.past_end);
  }
}

}  // namespace
}  // namespace ostrel
