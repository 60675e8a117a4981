// Quantization tables, neighbour predictions and the row schedule, on the cases
// whose results the design fixes.
#include <gtest/gtest.h>

#include "ostrel/structs/probability_tables.h"
#include "ostrel/structs/quantization_tables.h"
#include "ostrel/structs/row_schedule.h"

namespace ostrel {
namespace {

// Fills table 0 with value; zero_at sets one position, counted in zigzag order, to 0.
JpegHeader header_with_table(std::uint16_t value, int zero_at = -1) {
  JpegHeader h;
  h.component_count = 1;
  h.quant_tables[0].fill(value);
  if (zero_at >= 0) h.quant_tables[0][static_cast<std::size_t>(zero_at)] = 0;
  return h;
}

TEST(QuantizationTablesTest, Thresholds) {
  const auto ones = construct_quantization_tables(header_with_table(1)).value();
  // Expected thresholds: 3 for q 1, 0 for q 16, a mixed pattern for 8, 2 for q 2 and 3, and 1 for
  // q 4 and 7.
  for (const auto t : ones[0].noise_thresholds) EXPECT_EQ(t, 3);
  const auto sixteens = construct_quantization_tables(header_with_table(16)).value();
  for (const auto t : sixteens[0].noise_thresholds) EXPECT_EQ(t, 0);
  const auto eights = construct_quantization_tables(header_with_table(8)).value();
  const std::array<std::uint8_t, 14> expected = {0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 1, 1};
  EXPECT_EQ(eights[0].noise_thresholds, expected);
  for (const std::uint16_t q : {2, 3}) EXPECT_EQ(construct_quantization_tables(header_with_table(q)).value()[0].noise_thresholds[0], 2);
  for (const std::uint16_t q : {4, 7}) EXPECT_EQ(construct_quantization_tables(header_with_table(q)).value()[0].noise_thresholds[0], 1);
}

TEST(QuantizationTablesTest, OrdersAndZeros) {
  JpegHeader h = header_with_table(1);
  // Zigzag position k holds k + 1, so each value shows where it landed in both orders.
  for (int k = 0; k < 64; ++k) h.quant_tables[0][k] = static_cast<std::uint16_t>(k + 1);
  const auto t = construct_quantization_tables(h).value()[0];
  // zigzag position 2 is row 1, column 0: natural index 8, transposed index 1
  EXPECT_EQ(t.natural_quantizers[8], 3);
  EXPECT_EQ(t.transposed_quantizers[1], 3);
  // Zigzag 1 is row 0, column 1: natural index 1, transposed index 8, value 2.
  EXPECT_EQ(t.transposed_quantizers[8], 2);
  EXPECT_EQ(t.transposed_quantizers[63], 64);

  // zigzag 35 is the first column's v = 7: an edge; zigzag 4 is interior
  auto edge = construct_quantization_tables(header_with_table(5, 35));
  ASSERT_FALSE(edge.ok());
  EXPECT_EQ(edge.error().exit_code(), ExitCode::UnsupportedJpegWithZeroIdct0);
  EXPECT_EQ(edge.error().message().substr(0, edge.error().message().find('\n')),
            "Quantization table contains zero for edge which would cause a divide by zero");
  // A zero at zigzag 0 is refused as well, while a zero at interior zigzag 4 is accepted.
  EXPECT_FALSE(construct_quantization_tables(header_with_table(5, 0)).ok());
  EXPECT_TRUE(construct_quantization_tables(header_with_table(5, 4)).ok());
}

QuantizationTables flat_table(std::uint16_t q) {
  QuantizationTables t;
  t.transposed_quantizers.fill(q);
  t.natural_quantizers.fill(q);
  return t;
}

TEST(PredictionsTest, FirstBlockHasNothingToGoOn) {
  AlignedBlock block{};
  block.coef[9] = 12;
  block.coef[8] = -3;
  const auto qt = flat_table(4);
  const auto dq = dequantize_without_dc(block, qt);
  // With no neighbours the count class, all 14 edge predictions and every DC field are zero, even
  // though the block has nonzero coefficients.
  EXPECT_EQ(interior_count_class(NEITHER, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY), 0u);
  EXPECT_EQ(predict_edges(NEITHER, dq, qt, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY), (std::array<std::int32_t, 14>{}));
  const auto dc = adv_predict_dc_pix(NEITHER, dq, 4, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, true, true);
  EXPECT_EQ(dc.predicted_dc, 0);
  EXPECT_EQ(dc.uncertainty, 0);
  EXPECT_EQ(dc.uncertainty2, 0);
}

TEST(PredictionsTest, FlatNeighboursPredictTheirDc) {
  for (const std::int16_t dc : {std::int16_t{37}, std::int16_t{-5}, std::int16_t{0}, std::int16_t{1000}}) {
    const std::array<std::int32_t, 64> zero{};
    const auto own = adv_predict_dc_pix(NEITHER, zero, 3, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, true, true);
    // The neighbour summary comes from an all-zero block with the given DC, so every pixel of it
    // equals that DC.
    const NeighborSummary neighbour = make_summary(zero, own, dc, 3, 0);
    for (const auto& pt : {LEFT_ONLY, TOP_ONLY, ALL}) {
      // From the left, from above or from both, a flat neighbour predicts its DC exactly with zero
      // uncertainty, including negative and large values.
      const auto p = adv_predict_dc_pix(pt, zero, 3, neighbour, neighbour, true, true);
      EXPECT_EQ(p.predicted_dc, dc);
      EXPECT_EQ(p.uncertainty, 0);
      EXPECT_EQ(p.uncertainty2, 0);
    }
  }
}

TEST(PredictionsTest, ContextsFromNeighbours) {
  AlignedBlock left{};
  AlignedBlock above{};
  AlignedBlock above_left{};
  left.coef[9] = -7;
  above.coef[9] = 3;
  above_left.coef[9] = 10;
  left.coef[63] = -32768;
  // With one neighbour the context is its absolute value; -32768 yields 32768, so the result must
  // be wider than 16 bits.
  const auto only_left = calc_coefficient_context_7x7_aavg_block(LEFT_ONLY, left, above, above_left);
  EXPECT_EQ(only_left[9], 7);
  EXPECT_EQ(only_left[63], 32768);
  EXPECT_EQ(only_left[8], 0);
  const auto only_above = calc_coefficient_context_7x7_aavg_block(TOP_ONLY, left, above, above_left);
  EXPECT_EQ(only_above[9], 3);
  const auto all = calc_coefficient_context_7x7_aavg_block(ALL, left, above, above_left);
  // With both neighbours: (13 * (7 + 3) + 6 * 10) >> 5 = 190 >> 5 = 5.
  EXPECT_EQ(all[9], (13 * (7 + 3) + 6 * 10) >> 5);

  NeighborSummary a;
  NeighborSummary l;
  a.num_non_zeros = 10;
  l.num_non_zeros = 49;
  EXPECT_EQ(interior_count_class(ALL, a, l), 7u);        // bin of (10 + 49 + 2) >> 2 = 15
  EXPECT_EQ(interior_count_class(TOP_ONLY, a, l), 4u);   // bin of (10 + 1) >> 1 = 5
  EXPECT_EQ(interior_count_class(LEFT_ONLY, a, l), 8u);  // bin of 25
}

TEST(PredictionsTest, EdgePredictionAndSecondUncertaintyTies) {
  const auto qt = flat_table(2);
  std::array<std::int32_t, 64> dq{};
  dq[8 * 3 + 1] = 10;  // u = 3, v = 1
  NeighborSummary above;
  above.edge_coefs_below[3] = 1000000;
  // The u = 3, v = 1 coefficient and above's edge value feed prediction slot 2, while slot 7 has
  // nothing from above and stays 0.
  const auto p = predict_edges(TOP_ONLY, dq, qt, above, NEIGHBOR_DATA_EMPTY);
  EXPECT_EQ(p[2], (1000000 - 10 * 11363) / (2 * 8192));
  EXPECT_EQ(p[7], 0);

  // equal distances from both sides: the second uncertainty comes from above
  const std::array<std::int32_t, 64> zero{};
  const auto own = adv_predict_dc_pix(NEITHER, zero, 1, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, true, true);
  const NeighborSummary high = make_summary(zero, own, 10, 1, 0);
  const NeighborSummary low = make_summary(zero, own, -10, 1, 0);
  // Above at +10 and left at -10 average to 0; uncertainty2 is (8 * 10) >> 3 = 10 and uncertainty
  // is 20 >> 3 = 2.
  const auto tie = adv_predict_dc_pix(ALL, zero, 1, high, low, true, true);
  EXPECT_EQ(tie.predicted_dc, 0);
  EXPECT_EQ(tie.uncertainty2, (8 * 10) >> 3);
  EXPECT_EQ(tie.uncertainty, (20) >> 3);
}

TEST(PredictionsTest, WrapSwitchesMatterOnlyAtTheLimits) {
  // a strong vertical frequency: the last two pixel rows lie more than 32767 apart
  std::array<std::int32_t, 64> dq{};
  dq[1] = 24000;
  // The same coefficients are predicted with both wrap switches on and both off.
  const auto wrapped = adv_predict_dc_pix(NEITHER, dq, 1, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, true, true);
  const auto wide = adv_predict_dc_pix(NEITHER, dq, 1, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, false, false);
  EXPECT_NE(wrapped.next_edge_pixels_below, wide.next_edge_pixels_below);
  const auto mixed = adv_predict_dc_pix(NEITHER, dq, 1, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, true, false);
  // On vs. off changes the edge pixels below, and turning only the DC-edge switch off leaves them
  // as fully wrapped.
  EXPECT_EQ(mixed.next_edge_pixels_below, wrapped.next_edge_pixels_below);  // the shared-edge switch decides
  dq[1] = 40;
  // At 40 both settings agree, since the pixels stay within range.
  EXPECT_EQ(adv_predict_dc_pix(NEITHER, dq, 1, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, true, true).next_edge_pixels_below,
            adv_predict_dc_pix(NEITHER, dq, 1, NEIGHBOR_DATA_EMPTY, NEIGHBOR_DATA_EMPTY, false, false).next_edge_pixels_below);
}

TEST(PredictionsTest, DcResidualWrap) {
  struct Case {
    std::int32_t dc, predicted, residual;
    bool round_trips;
  };
  for (const Case c : {Case{1025, 0, -1024, false}, Case{-1024, 0, -1024, true}, Case{1024, 0, 1024, true},
                       Case{-1000, 1000, 49, true}, Case{5, 3, 2, true}}) {
    const std::int32_t r = wrap_dc_residual(c.dc, c.predicted);
    EXPECT_EQ(r, c.residual) << c.dc;
    EXPECT_EQ(unwrap_dc(c.predicted, static_cast<std::int16_t>(r)) == c.dc, c.round_trips) << c.dc;
  }
}

TEST(RowSpecTest, Schedule420) {
  // luma 4 block rows (2 MCU rows of 2), chroma 2 each
  const std::vector<BlockBasedImage> images = {BlockBasedImage::full(4, 4), BlockBasedImage::full(2, 2),
                                               BlockBasedImage::full(2, 2)};
  const std::vector<std::uint32_t> coded = {4, 2, 2};
  struct Expect {
    std::uint32_t component, curr_y, luma_y;
    bool last;
  };
  // For each MCU row of two luma rows, the second chroma component comes first, then the first
  // chroma, then both luma rows; the second luma row completes the MCU.
  const std::vector<Expect> order = {{2, 0, 0, false}, {1, 0, 0, false}, {0, 0, 0, false}, {0, 1, 1, true},
                                     {2, 1, 2, false}, {1, 1, 2, false}, {0, 2, 2, false}, {0, 3, 3, true}};
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    const RowSpec s = RowSpec::get_row_spec_from_index(i, images, 2, coded);
    EXPECT_EQ(s.component, order[i].component) << i;
    EXPECT_EQ(s.curr_y, order[i].curr_y) << i;
    EXPECT_EQ(s.luma_y, order[i].luma_y) << i;
    EXPECT_EQ(s.last_row_to_complete_mcu, order[i].last) << i;
    EXPECT_EQ(s.mcu_row_index, i / 4);
    EXPECT_FALSE(s.skip || s.done);
  }
  const RowSpec end = RowSpec::get_row_spec_from_index(8, images, 2, coded);
  // Index 8 lies past both MCU rows, so the spec is both skip and done.
  EXPECT_TRUE(end.skip && end.done);

  // a single component: done at the first row past the coded rows
  const std::vector<BlockBasedImage> gray = {BlockBasedImage::full(3, 5)};
  // One component with 3 coded rows: indices 0..2 are rows, and index 3 is done.
  EXPECT_FALSE(RowSpec::get_row_spec_from_index(2, gray, 5, {3}).done);
  EXPECT_TRUE(RowSpec::get_row_spec_from_index(3, gray, 5, {3}).done);
}

}  // namespace
}  // namespace ostrel
