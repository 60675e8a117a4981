#include "ostrel/jpeg/jpeg_write.h"

#include <gtest/gtest.h>

#include "ostrel/jpeg/bit_reader.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/jpeg/zigzag.h"
#include "ostrel/testing.h"

namespace ostrel {
namespace {

// All 256 symbols with 8-bit codes but the last ones, so every symbol has a code.
HuffCodes full_table() {
  zub::Bytes t(16, 0);
  t[7] = 255;  // 255 codes of 8 bits
  t[8] = 1;    // and one of 9
  for (int s = 0; s < 256; ++s) t.push_back(static_cast<std::uint8_t>(s));
  return HuffCodes::construct_from_segment(t).value();
}

TEST(JpegWriteTest, SequentialBlocksDecodeBack) {
  const HuffCodes codes = full_table();
  const HuffTree tree = HuffTree::construct_hufftree(codes, false).value();
  std::vector<std::array<std::int16_t, 64>> blocks(4);
  blocks[0][0] = -37;
  blocks[0][63] = 5;  // 62 zeros, then position 63: three ZRL and no end of block
  blocks[1][0] = 1023;
  blocks[1][1] = -1;
  blocks[1][20] = 300;
  for (int k = 0; k < 64; ++k) blocks[2][k] = static_cast<std::int16_t>(k % 7 == 0 ? -(k + 1) : k);
  BitWriter w(256);
  for (const auto& b : blocks) encode_block_seq(w, codes, codes, b);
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
  EXPECT_EQ(64 - first.current_bit + 8 * first.output_bytes.size(), 14u + 3 * 8 + 8 + 3);
}

TEST(JpegWriteTest, EndOfBandRuns) {
  const HuffCodes codes = full_table();
  JpegPositionState state;
  state.eob_run = 1;
  BitWriter w(16);
  encode_eobrun(w, codes, state);  // EOB0: its code alone
  EXPECT_EQ(state.eob_run, 0);
  EXPECT_EQ(w.current_bit, 56u);
  state.eob_run = 3;  // EOB1 with one extra bit 1
  encode_eobrun(w, codes, state);
  EXPECT_EQ(w.current_bit, 47u);
  EXPECT_EQ((w.bit_register >> 47) & 1, 1u);
  encode_eobrun(w, codes, state);  // nothing pending: nothing written
  EXPECT_EQ(w.current_bit, 47u);

  std::vector<std::uint8_t> bits = {1, 0, 1};
  encode_crbits(w, bits);
  EXPECT_TRUE(bits.empty());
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
  info.restart_counts = {3};
  BitWriter writer(1 << 16);
  std::array<std::int16_t, 4> dc{};
  for (std::uint32_t row = 0; row < header->mcuv; ++row) {
    auto done = recode_one_mcu_row(writer, row * header->mcuh, dc, read.value().images, *header, info, 0);
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  // the scan as read, with every marker after the third taken out
  const std::size_t scan_start = info.header_bytes.size() + 2;
  zub::Bytes expected;
  unsigned markers = 0;
  for (std::size_t i = scan_start; i < read.value().end_position; ++i) {
    if (original[i] == 0xFF && original[i + 1] >= 0xD0 && original[i + 1] <= 0xD7) {
      if (markers++ >= 3) {
        ++i;
        continue;
      }
    }
    expected.push_back(original[i]);
  }
  EXPECT_EQ(markers, header->mcuv - 1);
  EXPECT_TRUE(writer.output_bytes == expected);
}

}  // namespace
}  // namespace ostrel
