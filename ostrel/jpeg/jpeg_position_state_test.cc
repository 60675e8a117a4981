/*
 * Checks JpegPositionState and TruncateComponents against one small two-component header that
 * header_3_wide builds, each test taking a fresh copy. The tests cover the block order of
 * non-interleaved and interleaved scans and when a restart falls due. They also cover which
 * end-of-band runs are refused as joinable, and the truncation limits derived from the largest
 * decoded block positions.
 */
#include "ostrel/jpeg/jpeg_position_state.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// One component of 3 × 2 image blocks inside a 4 × 2 padded grid (a 2 × 1 MCU
// frame), and a second component for interleaved scans.
JpegHeader header_3_wide() {
  JpegHeader h;
  h.jpeg_type = JpegType::Sequential;
  h.component_count = 2;
  // mcuh is the number of MCUs across and mcuv the number of MCU rows, so mcu_count is 2 × 2.
  h.mcuh = 2;
  h.mcuv = 2;
  h.mcu_count = 4;
  ComponentInfo& luma = h.components[0];
  luma.h_sampling = 2;
  luma.v_sampling = 1;
  luma.blocks_per_mcu = 2;
  // Two MCUs of two horizontal luma blocks cover 4 columns, while the image needs only 3, so
  // column 3 of each row is padding.
  luma.padded_block_cols = 4;
  luma.padded_block_rows = 2;
  luma.padded_block_count = 8;
  luma.image_block_cols = 3;
  luma.image_block_rows = 2;
  luma.image_block_count = 6;
  ComponentInfo& chroma = h.components[1];
  chroma.h_sampling = chroma.v_sampling = chroma.blocks_per_mcu = 1;
  chroma.padded_block_cols = chroma.image_block_cols = 2;
  chroma.padded_block_rows = chroma.image_block_rows = 2;
  chroma.padded_block_count = chroma.image_block_count = 4;
  chroma.component_index = 1;
  // By default the scan holds only component 0 and is not interleaved.
  h.scan_component_count = 1;
  h.scan_components = {0, 0, 0, 0};
  return h;
}

TEST(JpegPositionStateTest, NonInterleavedSkipsPadding) {
  JpegHeader h = header_3_wide();
  JpegPositionState s = JpegPositionState::start_of_scan(h);
  std::vector<std::uint32_t> positions = {s.block_pos};
  // The first position comes from start_of_scan itself; each further one comes from next_mcu_pos
  // until it reports the scan's end.
  for (;;) {
    const auto status = s.next_mcu_pos(h);
    if (status == JpegDecodeStatus::ScanDone) break;
    positions.push_back(s.block_pos);
  }
  // Row 0 gives 0, 1, 2 and row 1 gives 4, 5, 6, so the padding positions 3 and 7 are never
  // visited in a single-component scan.
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6}));
}

TEST(JpegPositionStateTest, InterleavedWithRestarts) {
  JpegHeader h = header_3_wide();
  h.scan_component_count = 2;
  h.scan_components = {0, 1, 0, 0};
  h.restart_interval = 3;
  JpegPositionState s = JpegPositionState::start_of_scan(h);
  // This is set as the decoders do at the start of each interval: three MCUs per restart interval.
  s.restart_countdown = 3;
  struct Step {
    std::uint32_t component, block_pos;
    JpegDecodeStatus status;
  };
  // Each MCU holds two adjacent luma blocks and then one chroma block, so padding position 3 is
  // visited here. After MCUs 0, 1 and 2, the step into MCU 3's first block, luma 6, reports
  // RestartDue instead of Continue.
  const std::vector<Step> expected = {
      {0, 1, JpegDecodeStatus::Continue}, {1, 0, JpegDecodeStatus::Continue}, {0, 2, JpegDecodeStatus::Continue},
      {0, 3, JpegDecodeStatus::Continue}, {1, 1, JpegDecodeStatus::Continue}, {0, 4, JpegDecodeStatus::Continue},
      {0, 5, JpegDecodeStatus::Continue}, {1, 2, JpegDecodeStatus::Continue}, {0, 6, JpegDecodeStatus::RestartDue},
  };
  // Each call advances one block, so the expectations start after the initial position, luma 0.
  for (const Step& e : expected) {
    const auto status = s.next_mcu_pos(h);
    EXPECT_EQ(status, e.status);
    EXPECT_EQ(s.component, e.component);
    EXPECT_EQ(s.block_pos, e.block_pos);
  }
}

TEST(JpegPositionStateTest, OptimalEndOfBandRuns) {
  HuffCodes ac;
  ac.longest_eob_run = 15;
  JpegPositionState s;
  s.eob_run = 4;  // a run of 5 blocks
  // A run that follows coded coefficients in its block (false) is accepted on its own.
  ASSERT_TRUE(s.check_optimal_eobrun(false, ac).ok());
  s.eob_run = 2;
  // A 3-block run that starts at the first band position of the next block could have been joined
  // with the 5-block run, up to the table's limit of 15. It is therefore refused.
  auto refused = s.check_optimal_eobrun(true, ac);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().substr(0, refused.error().message().find('\n')),
            "non optimial eobruns not supported (could have encoded up to 15 zero runs in a row, but only did 5 "
            "followed by 3");
  // a first run of one block, and a maximal one, may be followed directly
  JpegPositionState one;
  // eob_run 0 is a run of a single block, and the 8-block run after it is accepted.
  one.eob_run = 0;
  ASSERT_TRUE(one.check_optimal_eobrun(false, ac).ok());
  one.eob_run = 7;
  EXPECT_TRUE(one.check_optimal_eobrun(true, ac).ok());
  JpegPositionState full;
  // 14 stores a run of 15, the longest the AC table allows here, so a run right after it cannot be
  // joined and is accepted.
  full.eob_run = 14;
  ASSERT_TRUE(full.check_optimal_eobrun(false, ac).ok());
  EXPECT_TRUE(full.check_optimal_eobrun(true, ac).ok());
}

TEST(JpegPositionStateTest, TruncationBounds) {
  JpegHeader h = header_3_wide();
  TruncateComponents t;
  // Before any truncation the limits cover every padded block: 2 rows, 8 blocks and 2 MCU rows.
  t.init(h);
  EXPECT_EQ(t.component_limits[0].coded_block_rows, 2u);
  EXPECT_EQ(t.component_limits[0].coded_blocks, 8u);
  EXPECT_EQ(t.mcu_rows, 2u);
  // The largest decoded luma position, 2, lies in block row 0, so the limits shrink to 3 luma
  // blocks over 1 row and 1 chroma block.
  t.set_truncation_bounds(h, {2, 0, 0, 0});
  EXPECT_EQ(t.component_limits[0].coded_blocks, 3u);
  EXPECT_EQ(t.component_limits[0].coded_block_rows, 1u);
  EXPECT_EQ(t.component_limits[1].coded_blocks, 1u);
  // Positions 5 (luma row 1) and 3 (chroma row 1) reach the second block row for both components.
  t.set_truncation_bounds(h, {5, 3, 0, 0});
  EXPECT_EQ(t.component_limits[0].coded_block_rows, 2u);
  EXPECT_EQ(t.component_limits[1].coded_block_rows, 2u);
}

}  // namespace
}  // namespace ostrel
