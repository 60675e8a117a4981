/*
 * Checks encode_block_seq by decoding its output back and by matching a plain bit-at-a-time coder
 * byte for byte over random blocks, -32768 included, under two tables that code all 256 symbols.
 * It checks the register bits written for EOB runs and correction bits. It also checks that
 * recoding a corpus file row by row with a recorded restart count reproduces its scan minus the
 * markers past that count.
 */
#include "ostrel/jpeg/jpeg_write.h"

#include <bit>
#include <random>

#include <gtest/gtest.h>

#include "ostrel/jpeg/bit_reader.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/jpeg/zigzag.h"
#include "ostrel/testing.h"

namespace ostrel {
namespace {

// All 256 symbols with 8-bit codes but the last ones, so every symbol has a code.
HuffCodes full_table() {
  // Holds the code counts for lengths 1 to 16, then the symbols; the single 9-bit code keeps the
  // 8-bit codes from reaching all ones.
  zub::Bytes t(16, 0);
  t[7] = 255;  // 255 codes of 8 bits
  t[8] = 1;    // and one of 9
  for (int s = 0; s < 256; ++s) t.push_back(static_cast<std::uint8_t>(s));
  return HuffCodes::construct_from_segment(t).value();
}

TEST(JpegWriteTest, SequentialBlocksDecodeBack) {
  const HuffCodes codes = full_table();
  // One table serves as both DC and AC table, in the writer and in the decoder.
  const HuffTree tree = HuffTree::construct_hufftree(codes, false).value();
  std::vector<std::array<std::int16_t, 64>> blocks(4);
  blocks[0][0] = -37;
  blocks[0][63] = 5;  // 62 zeros, then position 63: three ZRL and no end of block
  blocks[1][0] = 1023;
  blocks[1][1] = -1;
  blocks[1][20] = 300;
  // Every position is nonzero, with multiples of 7 negative, so no EOB is written.
  for (int k = 0; k < 64; ++k) blocks[2][k] = static_cast<std::int16_t>(k % 7 == 0 ? -(k + 1) : k);
  BitWriter w(256);
  for (const auto& b : blocks) encode_block_seq(w, codes, codes, b);
  // Pads with one bits, as the reference coder does.
  w.pad(0xFF);
  Cursor cursor{w.output_bytes, 0};
  BitReader reader(cursor);
  for (const auto& b : blocks) {
    std::array<std::int16_t, 64> back{};
    auto end = decode_block_seq(reader, tree, tree, back);
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(back, b);
  }
  // the first block: DC (8 + 6 bits), 3 ZRL, one code with 3 value bits
  BitWriter first(16);
  encode_block_seq(first, codes, codes, blocks[0]);
  // current_bit counts free bits of the 64-bit register, so 64 - current_bit plus 8 per flushed
  // byte is the number of bits written: 14 + 24 + 8 + 3 = 49.
  EXPECT_EQ(64 - first.current_bit + 8 * first.output_bytes.size(), 14u + 3 * 8 + 8 + 3);
}

// A plain bit-at-a-time sequential block coder to hold the fast one to, including
// values whose size does not fit a symbol's size field (-32768).
void reference_unit(std::vector<bool>& out, const HuffCodes& codes, std::uint32_t run, int v) {
  const auto m = static_cast<std::uint32_t>(v < 0 ? -v : v);
  const std::uint32_t t = ((run << 4) + static_cast<std::uint32_t>(std::bit_width(m))) & 0xFF;
  const std::uint32_t s = t & 15;
  const std::uint32_t length = codes.symbol_lengths[t] + s;
  const std::uint32_t code = static_cast<std::uint32_t>(codes.symbol_codes[t]) << s;
  // Negative values take the ones' complement of m in s bits; for -32768, s is 0 and bit 15 of m
  // flips bit 15 of the unit, which the length mask keeps only for a 16-bit code.
  std::uint32_t unit = v >= 0 ? (code | m) : ((code | ((1u << s) - 1)) ^ m);
  unit &= static_cast<std::uint32_t>((std::uint64_t{1} << length) - 1);
  // Most significant bit first.
  for (std::uint32_t i = length; i-- > 0;) out.push_back(((unit >> i) & 1) != 0);
}

zub::Bytes reference_blocks(const HuffCodes& codes, const std::vector<std::array<std::int16_t, 64>>& blocks) {
  std::vector<bool> bits;
  for (const auto& b : blocks) {
    reference_unit(bits, codes, 0, b[0]);
    std::uint32_t zeros = 0;
    unsigned last = 0;
    for (unsigned k = 1; k < 64; ++k) {
      if (b[k] == 0) {
        ++zeros;
        continue;
      }
      // ZRL is run 15, value 0; the EOB below is run 0, value 0.
      for (; zeros >= 16; zeros -= 16) reference_unit(bits, codes, 15, 0);
      reference_unit(bits, codes, zeros, b[k]);
      zeros = 0;
      last = k;
    }
    if (last != 63) reference_unit(bits, codes, 0, 0);
  }
  while (bits.size() % 8 != 0) bits.push_back(true);
  zub::Bytes out;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte << 1 | (bits[i + j] ? 1 : 0));
    out.push_back(byte);
    if (byte == 0xFF) out.push_back(0x00);
  }
  return out;
}

// Every symbol with a 16-bit code but the first (15 bits): the longest units there are.
HuffCodes long_table() {
  zub::Bytes t(16, 0);
  t[14] = 1;
  // One 15-bit code and 255 16-bit ones: with 15 value bits, a unit reaches 31 bits.
  t[15] = 255;
  for (int s = 0; s < 256; ++s) t.push_back(static_cast<std::uint8_t>(s));
  return HuffCodes::construct_from_segment(t).value();
}

TEST(JpegWriteTest, SequentialBlocksMatchAPlainCoderBitForBit) {
  std::mt19937 rng(7);
  const std::array<int, 10> extremes = {-32768, 32767, -32767, -1, 1, -2047, 2047, -1024, 255, -256};
  std::vector<std::array<std::int16_t, 64>> blocks(300);
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    auto& b = blocks[n];
    const unsigned density = 1 + n % 9;  // from nearly empty to full blocks
    for (unsigned k = 0; k < 64; ++k) {
      // A position is filled when rng() % 9 < density, so about (1 + n % 9)/9 of the block is
      // filled; a third of the filled values are extremes.
      if (rng() % 9 >= density) continue;
      b[k] = static_cast<std::int16_t>(rng() % 3 == 0 ? extremes[rng() % extremes.size()]
                                                      : static_cast<int>(rng() % 61) - 30);
    }
  }
  for (const HuffCodes& codes : {full_table(), long_table()}) {
    BitWriter w(1024);
    for (const auto& b : blocks) encode_block_seq(w, codes, codes, b);
    w.pad(0xFF);
    EXPECT_TRUE(w.output_bytes == reference_blocks(codes, blocks));
  }
}

TEST(JpegWriteTest, EndOfBandRuns) {
  const HuffCodes codes = full_table();
  JpegPositionState state;
  state.eob_run = 1;
  BitWriter w(16);
  encode_eobrun(w, codes, state);  // EOB0: its code alone
  EXPECT_EQ(state.eob_run, 0);
  // The 8-bit EOB0 code leaves 56 free bits.
  EXPECT_EQ(w.current_bit, 56u);
  state.eob_run = 3;  // EOB1 with one extra bit 1
  encode_eobrun(w, codes, state);
  // Eight code bits plus one extra bit leave 47, with the extra bit lowest.
  EXPECT_EQ(w.current_bit, 47u);
  EXPECT_EQ((w.bit_register >> 47) & 1, 1u);
  encode_eobrun(w, codes, state);  // nothing pending: nothing written
  EXPECT_EQ(w.current_bit, 47u);

  std::vector<std::uint8_t> bits = {1, 0, 1};
  encode_crbits(w, bits);
  EXPECT_TRUE(bits.empty());
  // The correction bits take register bits 46 down to 44.
  EXPECT_EQ((w.bit_register >> 44) & 7, 0b101u);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(JpegWriteTest, RecordedRestartCountsDropLaterMarkers) {
  const zub::Bytes& original = testing::corpus().files.at("restart_rows");
  Cursor cursor{original, 0};
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto read = read_jpeg_file(cursor, *header, info, {});
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_GT(header->mcuv, 5u);
  info.restart_counts_present = true;
  // Only 3 markers are recorded for scan 0, so every later one must be left out.
  info.restart_counts = {3};
  BitWriter writer(1 << 16);
  std::array<std::int16_t, 4> dc{};
  for (std::uint32_t row = 0; row < header->mcuv; ++row) {
    // Row r starts at MCU r * mcuh; dc carries the DC predictions across calls.
    auto done = recode_one_mcu_row(writer, row * header->mcuh, dc, read.value().images, *header, info, 0);
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  // the scan as read, with every marker after the third taken out
  const std::size_t scan_start = info.header_bytes.size() + 2;
  zub::Bytes expected;
  unsigned markers = 0;
  for (std::size_t i = scan_start; i < read.value().end_position; ++i) {
    // 0xFF followed by 0xD0..0xD7 is an RST marker; a stuffed 0xFF 0x00 never matches.
    if (original[i] == 0xFF && original[i + 1] >= 0xD0 && original[i + 1] <= 0xD7) {
      if (markers++ >= 3) {
        // Skips the marker's second byte too.
        ++i;
        continue;
      }
    }
    expected.push_back(original[i]);
  }
  // This file has one marker between each pair of MCU rows.
  EXPECT_EQ(markers, header->mcuv - 1);
  EXPECT_TRUE(writer.output_bytes == expected);
}

}  // namespace
}  // namespace ostrel
