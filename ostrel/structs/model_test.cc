// Number coding through the model's contexts, and the decoder's consistency
// checks on streams built here bit by bit with the model's own writers.
#include "ostrel/structs/model.h"

#include <gtest/gtest.h>

#include "ostrel/structs/coefficient_order.h"
#include "ostrel/structs/ostrel_decoder.h"

namespace ostrel {
namespace {

// Error messages can carry more lines after the first, so only the first is compared.
std::string first_line(const OstrelError& e) { return e.message().substr(0, e.message().find('\n')); }

// Counts the decisions a write makes by the contexts it moved.
std::size_t changed_counters(const Model& before, const Model& after) {
  // Views each Model as a flat array of AdaptiveBit; the header's static_assert fixes that count.
  const auto* a = reinterpret_cast<const AdaptiveBit*>(&before);
  const auto* b = reinterpret_cast<const AdaptiveBit*>(&after);
  std::size_t n = 0;
  // Every coded decision updates its counter, and in these cases no counter is used twice, so the
  // differing counters count the decisions.
  for (std::size_t i = 0; i < sizeof(Model) / sizeof(AdaptiveBit); ++i) n += a[i] != b[i];
  return n;
}

TEST(ModelTest, FreshModel) {
  auto model = Model::create();
  // These are the last counters of the biggest arrays, so finding them fresh shows create reached
  // the end of the object.
  EXPECT_EQ(model->color_models[1].threshold_bit_contexts[255][5][127], kFreshAdaptiveBit);
  EXPECT_EQ(model->dc_value_contexts[11].exponent[16][10], kFreshAdaptiveBit);
}

TEST(ModelTest, NumberCodingRoundTrips) {
  const std::vector<std::int16_t> values = {0, 1, -1, 2, -3, 7, 100, -1000, 1024, 2047, -2047};
  VecSink sink;
  // Writer and reader each start from a fresh model and make the same calls in the same order, so
  // their contexts adapt alike.
  auto model = Model::create();
  {
    VPXBoolWriter w(sink);
    for (const std::int16_t v : values) {
      ASSERT_TRUE(write_coef(model->color_models[0], w, v, 5, 3, 2).ok());
      // A prediction of −3v moves the exponent row and the sign class with each value. A threshold
      // of 1 sends every residual bit but the lowest through the tree.
      ASSERT_TRUE(write_edge_coefficient(model->color_models[1], w, v, 4, 2, -v * 3, 1).ok());
      // 70000 tests the 16-bit truncation and the 255 cap of the tree index. remaining 7 uses the
      // last edge_value_contexts row.
      ASSERT_TRUE(write_edge_coefficient(model->color_models[1], w, v, 9, 7, 70000, 3).ok());
      // v / 2 moves the DC row with the value. −5 uses exponent row 3 and the negative DC sign
      // counter.
      ASSERT_TRUE(write_length_sign_coef(*model, w, v, 1, static_cast<std::int16_t>(v / 2), -5).ok());
    }
    // The largest interior count class and a count of 49. The edge count call below uses the top
    // index of each of its ranges.
    ASSERT_TRUE(write_non_zero_7x7_count(model->color_models[0], w, 8, 49).ok());
    ASSERT_TRUE(write_non_zero_edge_count(model->color_models[0], w, false, 7, 7, 7).ok());
    ASSERT_TRUE(w.finish().ok());
  }
  SpanSource source(sink.out);
  auto reader = VPXBoolReader::create(source);
  ASSERT_TRUE(reader.ok());
  auto m = Model::create();
  VPXBoolReader& r = reader.value();
  for (const std::int16_t v : values) {
    EXPECT_EQ(read_coef(m->color_models[0], r, 5, 3, 2).value(), v);
    EXPECT_EQ(read_edge_coefficient(m->color_models[1], r, 4, 2, -v * 3, 1).value(), v);
    EXPECT_EQ(read_edge_coefficient(m->color_models[1], r, 9, 7, 70000, 3).value(), v);
    EXPECT_EQ(read_dc(*m, r, 1, static_cast<std::int16_t>(v / 2), -5).value(), v);
  }
  EXPECT_EQ(read_non_zero_7x7_count(m->color_models[0], r, 8).value(), 49u);
  EXPECT_EQ(read_non_zero_edge_count(m->color_models[0], r, false, 7, 7).value(), 7u);
}

TEST(ModelTest, DecisionsPerNumber) {
  VecSink sink;
  VPXBoolWriter w(sink);
  struct Case {
    std::int16_t value;
    std::size_t decisions;
  };
  // 0: one unary 0; ±1: 1, 0 and the sign; bit length 11: eleven 1s, no 0, sign, 10 residual bits
  for (const Case c : {Case{0, 1}, Case{1, 3}, Case{-1, 3}, Case{-1500, 22}}) {
    auto model = Model::create();
    auto before = Model::create();
    // A fresh model for each case, so each changed counter comes from this single write.
    ASSERT_TRUE(write_coef(model->color_models[0], w, c.value, 0, 0, 0).ok());
    EXPECT_EQ(changed_counters(*before, *model), c.decisions) << c.value;
  }
  // an edge value of bit length 3: under threshold 3 both residual bits are noise
  // bits; under threshold 0 they go to the threshold tree, the first at node 1
  auto a = Model::create();
  // Value 5 with prediction 0 and threshold 3: n = 3, so residual bits 1 and 0 are both below the
  // threshold.
  ASSERT_TRUE(write_edge_coefficient(a->color_models[0], w, 5, 0, 1, 0, 3).ok());
  EXPECT_NE(a->color_models[0].edge_value_contexts[0][0].noise[1], kFreshAdaptiveBit);
  EXPECT_NE(a->color_models[0].edge_value_contexts[0][0].noise[0], kFreshAdaptiveBit);
  auto b = Model::create();
  ASSERT_TRUE(write_edge_coefficient(b->color_models[0], w, 5, 0, 1, 0, 0).ok());
  EXPECT_NE(b->color_models[0].threshold_bit_contexts[0][1][1], kFreshAdaptiveBit);
  EXPECT_NE(b->color_models[0].threshold_bit_contexts[0][1][2], kFreshAdaptiveBit);  // node 2·1 + 0 after bit 0
  // Both residual bits went through the tree, so no noise counter was touched.
  EXPECT_EQ(b->color_models[0].edge_value_contexts[0][0].noise[0], kFreshAdaptiveBit);
}

TEST(ModelTest, OutOfRangeValues) {
  VecSink sink;
  VPXBoolWriter w(sink);
  auto model = Model::create();
  // 2048 is the first magnitude whose bit length exceeds 11.
  auto interior = write_coef(model->color_models[0], w, 2048, 0, 0, 0);
  ASSERT_FALSE(interior.ok());
  EXPECT_EQ(interior.error().exit_code(), ExitCode::CoefficientOutOfRange);
  EXPECT_EQ(first_line(interior.error()), "coefficient > MAX_EXPONENT");
  auto dc = write_length_sign_coef(*model, w, -2048, 0, 0, 0);
  EXPECT_EQ(first_line(dc.error()), "coefficient > MAX_EXPONENT");
  auto edge = write_edge_coefficient(model->color_models[0], w, -2048, 0, 1, 0, 0);
  // The edge writer reports a different message from the interior and DC writers.
  EXPECT_EQ(first_line(edge.error()), "CoefficientOutOfRange");
}

// A one-block, one-component image whose partition data is written here.
struct OneBlock {
  std::vector<QuantizationTables> tables{QuantizationTables{}};
  TruncateComponents truncation;
  OneBlock() {
    // Quantizers of 1 leave the coded coefficients unscaled.
    tables[0].transposed_quantizers.fill(1);
    tables[0].natural_quantizers.fill(1);
    truncation.components_count = 1;
    truncation.mcu_columns = 1;
    truncation.mcu_rows = 1;
    truncation.component_limits[0] = {1, 1};
  }
  Result<Metrics> decode(const zub::Bytes& bytes) {
    std::vector<BlockBasedImage> images = {BlockBasedImage::for_append(1, 1, 0, 1)};
    SpanSource source(bytes);
    return ostrel_decode_row_range(tables, truncation, images, source, 0, 1, true, true, true);
  }
};

// Writes a block's interior count and coefficients as the encoder would for the
// first block of a partition (no neighbours), then `edges` via the callback.
template <class Edges>
zub::Bytes stream(std::uint32_t count, const std::vector<std::int16_t>& interior, Edges edges) {
  VecSink sink;
  VPXBoolWriter w(sink);
  // A fresh model, like the decoder's, so the contexts match from the first bit.
  auto model = Model::create();
  ModelPerColor& mc = model->color_models[0];
  EXPECT_TRUE(write_non_zero_7x7_count(mc, w, 0, count).ok());
  std::uint32_t remaining = count;
  // Stops at the last non-zero, so coefficients after it are never coded, as in the decoder.
  for (std::size_t z = 0; z < interior.size() && remaining > 0; ++z) {
    EXPECT_TRUE(write_coef(mc, w, interior[z], static_cast<std::uint32_t>(z), REMAINING_COUNT_BIN[remaining], 0).ok());
    if (interior[z] != 0) --remaining;
  }
  edges(mc, w);
  // a DC of 0 and plenty of zero padding behind
  EXPECT_TRUE(write_length_sign_coef(*model, w, 0, 0, 0, 0).ok());
  EXPECT_TRUE(w.finish().ok());
  return sink.out;
}

TEST(ModelTest, DecoderConsistencyChecks) {
  OneBlock image;
  auto no_edges = [](ModelPerColor& mc, VPXBoolWriter& w) {
    EXPECT_TRUE(write_non_zero_edge_count(mc, w, true, 0, 0, 0).ok());
    EXPECT_TRUE(write_non_zero_edge_count(mc, w, false, 0, 0, 0).ok());
  };
  EXPECT_TRUE(image.decode(stream(0, {}, no_edges)).ok());

  // 50 fits the 6-bit tree but is above the 49 interior positions.
  auto fifty = image.decode(stream(50, {}, no_edges));
  ASSERT_FALSE(fifty.ok());
  EXPECT_EQ(fifty.error().exit_code(), ExitCode::StreamInconsistent);
  EXPECT_EQ(first_line(fifty.error()), "numNonzeros7x7 > 49");

  // a count of 3 with only two non-zero interior coefficients
  std::vector<std::int16_t> two(49, 0);
  two[0] = 4;
  two[10] = -2;
  // The writer runs through all 49 positions with one non-zero still owed, which the decoder
  // rejects.
  auto short_count = image.decode(stream(3, two, no_edges));
  ASSERT_FALSE(short_count.ok());
  EXPECT_EQ(first_line(short_count.error()), "not enough nonzeros in 7x7 block");

  // edge counts that are not used up by the seventh coefficient
  struct EdgeCase {
    std::uint32_t count;
    std::vector<std::int16_t> row;  // u = 1..7
    bool ok;
  };
  // A count the row's non-zeros do not use up by u = 7 is rejected, whether it is short by one or
  // by two. A count met exactly at u = 7 is accepted.
  for (const EdgeCase& c : {EdgeCase{3, {1, 2, 0, 0, 0, 0, 0}, false}, EdgeCase{3, {0, 0, 0, 0, 0, 0, 5}, false},
                            EdgeCase{2, {0, 0, 0, 0, 0, 3, 5}, true}, EdgeCase{1, {0, 0, 0, 0, 0, 0, -1}, true}}) {
    auto edges = [&c](ModelPerColor& mc, VPXBoolWriter& w) {
      EXPECT_TRUE(write_non_zero_edge_count(mc, w, true, 0, 0, c.count).ok());
      std::uint32_t r = c.count;
      for (unsigned u = 1; u <= 7 && r > 0; ++u) {
        // Prediction and threshold 0 send every residual bit through the threshold tree.
        EXPECT_TRUE(write_edge_coefficient(mc, w, c.row[u - 1], u - 1, r, 0, 0).ok());
        if (c.row[u - 1] != 0) --r;
      }
      EXPECT_TRUE(write_non_zero_edge_count(mc, w, false, 0, 0, 0).ok());
    };
    auto result = image.decode(stream(0, {}, edges));
    EXPECT_EQ(result.ok(), c.ok) << c.count;
    if (!c.ok) {
      EXPECT_EQ(first_line(result.error()), "StreamInconsistent");
    }
  }
}

}  // namespace
}  // namespace ostrel
