// The vector forms of the neighbour predictions against the plain scalar
// definition they replaced, on random blocks that reach every wrap: coefficient
// and quantizer extremes, summaries of any value, both model switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "ostrel/structs/probability_tables.h"

namespace ostrel {
namespace {

// ---- the scalar definition ----
// round(8192·√2·cos(kπ/16)), k = 0..7, with W[0] = 0 in the sums.
constexpr std::array<std::int32_t, 8> EDGE_WEIGHTS = {0, 11363, 10703, 9633, 8192, 6436, 4433, 2260};
constexpr std::array<std::int32_t, 8> ALTERNATING_WEIGHTS = {8192, -11363, 10703, -9633, 8192, -6436, 4433, -2260};
constexpr std::array<std::uint8_t, 26> NEIGHBOR_COUNT_BIN = {0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6,
                                                             7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8};

// 32-bit wrapping arithmetic.
std::int32_t add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t shl(std::int32_t a, unsigned s) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << s); }

std::uint16_t magnitude(std::int16_t v) { return static_cast<std::uint16_t>(v < 0 ? -static_cast<std::int32_t>(v) : v); }

// The 181-steps and butterflies shared by both passes; `out` in pixel order.
void idct_tail(std::int32_t x0, std::int32_t x1, std::int32_t x2, std::int32_t x3, std::int32_t x4, std::int32_t x5,
               std::int32_t x6, std::int32_t x7, std::int32_t x8, unsigned shift, std::array<std::int32_t, 8>& out) {
  x1 = add(x4, x6);
  x4 = sub(x4, x6);
  x6 = add(x5, x7);
  x5 = sub(x5, x7);
  x7 = add(x8, x3);
  x8 = sub(x8, x3);
  x3 = add(x0, x2);
  x0 = sub(x0, x2);
  x2 = add(mul(181, add(x4, x5)), 128) >> 8;
  x4 = add(mul(181, sub(x4, x5)), 128) >> 8;
  out[0] = add(x7, x1) >> shift;
  out[1] = add(x3, x2) >> shift;
  out[2] = add(x0, x4) >> shift;
  out[3] = add(x8, x6) >> shift;
  out[4] = sub(x8, x6) >> shift;
  out[5] = sub(x0, x4) >> shift;
  out[6] = sub(x3, x2) >> shift;
  out[7] = sub(x7, x1) >> shift;
}

// 8× the pixels without the DC, P[y][x], as signed 16-bit values.
std::array<std::array<std::int16_t, 8>, 8> idct_without_dc(const std::array<std::int32_t, 64>& dq) {
  // rows[v] holds the first pass's output for coefficient column v, indexed by pixel column; the
  // second pass then reads rows[v][x] across all eight v for each pixel column x.
  std::array<std::array<std::int32_t, 8>, 8> rows{};  // [v][pixel column]
  for (unsigned v = 0; v < 8; ++v) {
    // dq is in transposed order, so c(u) walks the eight entries with stride 8 for a fixed v.
    auto c = [&](unsigned u) { return dq[8 * u + v]; };
    // At v = 0 this reads dq[0], which dequantization sets to 0, so the DC never enters; the +128
    // rounds the >>8 that idct_tail applies to the first pass.
    std::int32_t x0 = add(shl(c(0), 11), 128);
    std::int32_t x1 = shl(c(4), 11);
    std::int32_t x2 = c(6), x3 = c(2), x4 = c(1), x5 = c(7), x6 = c(5), x7 = c(3);
    // Every product goes through mul, so large dequantized inputs overflow mod 2^32 exactly as the
    // unsigned vector lanes do.
    std::int32_t x8 = mul(565, add(x4, x5));
    x4 = add(x8, mul(2276, x4));
    x5 = sub(x8, mul(3406, x5));
    x8 = mul(2408, add(x6, x7));
    x6 = sub(x8, mul(799, x6));
    x7 = sub(x8, mul(4017, x7));
    x8 = add(x0, x1);
    x0 = sub(x0, x1);
    x1 = mul(1108, add(x3, x2));
    x2 = sub(x1, mul(3784, x2));
    x3 = add(x1, mul(1568, x3));
    idct_tail(x0, x1, x2, x3, x4, x5, x6, x7, x8, 8, rows[v]);
  }
  std::array<std::array<std::int16_t, 8>, 8> p{};
  for (unsigned x = 0; x < 8; ++x) {
    auto r = [&](unsigned v) { return rows[v][x]; };
    // The second pass rescales by 8 bits and biases by 8192 before idct_tail's >>11; the +4 added
    // to each product group rounds the >>3 that follows.
    std::int32_t x0 = add(shl(r(0), 8), 8192);
    std::int32_t x1 = shl(r(4), 8);
    std::int32_t x2 = r(6), x3 = r(2), x4 = r(1), x5 = r(7), x6 = r(5), x7 = r(3);
    std::int32_t x8 = add(mul(565, add(x4, x5)), 4);
    x4 = add(x8, mul(2276, x4)) >> 3;
    x5 = sub(x8, mul(3406, x5)) >> 3;
    x8 = add(mul(2408, add(x6, x7)), 4);
    x6 = sub(x8, mul(799, x6)) >> 3;
    x7 = sub(x8, mul(4017, x7)) >> 3;
    x8 = add(x0, x1);
    x0 = sub(x0, x1);
    x1 = add(mul(1108, add(x3, x2)), 4);
    x2 = sub(x1, mul(3784, x2)) >> 3;
    x3 = add(x1, mul(1568, x3)) >> 3;
    std::array<std::int32_t, 8> column{};
    idct_tail(x0, x1, x2, x3, x4, x5, x6, x7, x8, 11, column);
    // The cast keeps only the low 16 bits, matching the sign extension of the low 16 bits in the
    // vector form.
    for (unsigned y = 0; y < 8; ++y) p[y][x] = static_cast<std::int16_t>(column[y]);
  }
  return p;
}

// One pixel beyond an edge: a + trunc((a − b) / 2), in 16-bit wrapping arithmetic
// or in 32 bits cut to 16.
std::int16_t extrapolate(std::int16_t a, std::int16_t b, bool wrap16) {
  // With wrap16 the difference itself wraps before halving: a = 30000, b = −30000 gives d = 60000
  // → −5536, half −2768, result 27232; the 32-bit branch yields 60000, cut to −5536.
  if (wrap16) {
    const auto d = static_cast<std::int16_t>(a - b);
    return static_cast<std::int16_t>(a + d / 2);
  }
  // Integer division truncates toward zero: a = 0, b = 3 gives 0 + (−3)/2 = −1, not −2.
  return static_cast<std::int16_t>(static_cast<std::int32_t>(a) + (static_cast<std::int32_t>(a) - b) / 2);
}

std::array<std::int32_t, 64> reference_dequantize_without_dc(const AlignedBlock& block, const QuantizationTables& qt) {
  std::array<std::int32_t, 64> dq{};
  // Starting at 1 leaves dq[0] zero; the int16·uint16 product fits int32, since −32768·65535 =
  // −2,147,450,880 is above −2^31.
  for (unsigned i = 1; i < 64; ++i) dq[i] = static_cast<std::int32_t>(block.coef[i]) * qt.transposed_quantizers[i];
  return dq;
}

std::array<std::uint16_t, 64> reference_calc_coefficient_context_7x7_aavg_block(const ProbabilityTables& pt,
                                                                      const AlignedBlock& left,
                                                                      const AlignedBlock& above,
                                                                      const AlignedBlock& above_left) {
  std::array<std::uint16_t, 64> ctx{};
  for (unsigned i = 8; i < 64; ++i) {
    // Skips the first entry of each row of eight; with i starting at 8 the whole first row is
    // skipped too, so all edge entries stay 0.
    if (i % 8 == 0) continue;
    if (pt.all_present) {
      // Sum and weighted value are cut to 16 bits, so large magnitudes wrap: magnitude(−32768)
      // twice gives 65536, which becomes 0.
      const auto sum = static_cast<std::uint16_t>(magnitude(left.coef[i]) + magnitude(above.coef[i]));
      const auto weighted = static_cast<std::uint16_t>(13 * sum + 6 * magnitude(above_left.coef[i]));
      ctx[i] = static_cast<std::uint16_t>(weighted >> 5);
    } else if (pt.left_present) {
      ctx[i] = magnitude(left.coef[i]);
    } else if (pt.above_present) {
      ctx[i] = magnitude(above.coef[i]);
    }
  }
  return ctx;
}

// Above-based predictions go to p[0..6] and left-based ones to p[7..13], for k = 1..7; an absent
// side leaves its seven entries 0.
std::array<std::int32_t, 14> reference_predict_edges(const ProbabilityTables& pt, const std::array<std::int32_t, 64>& dq,
                                           const QuantizationTables& qt, const NeighborSummary& above,
                                           const NeighborSummary& left) {
  std::array<std::int32_t, 14> p{};
  for (unsigned k = 1; k < 8; ++k) {
    if (pt.above_present) {
      std::int32_t sum = 0;
      // EDGE_WEIGHTS[0] is 0, so starting v at 1 gives the same sum as starting at 0; mul and add
      // wrap mod 2^32.
      for (unsigned v = 1; v < 8; ++v) sum = add(sum, mul(dq[8 * k + v], EDGE_WEIGHTS[v]));
      // Cannot overflow: 65535·8192 = 536,862,720 < 2^31; a zero quantizer would divide by zero,
      // so quantizers must be at least 1.
      const std::int32_t divisor = static_cast<std::int32_t>(qt.transposed_quantizers[8 * k]) * 8192;
      // Truncating division: a difference of −20000 with quantizer 1 gives −20000/8192 = −2, not
      // −3.
      p[k - 1] = sub(above.edge_coefs_below[k], sum) / divisor;
    }
    if (pt.left_present) {
      std::int32_t sum = 0;
      for (unsigned u = 1; u < 8; ++u) sum = add(sum, mul(dq[8 * u + k], EDGE_WEIGHTS[u]));
      const std::int32_t divisor = static_cast<std::int32_t>(qt.transposed_quantizers[k]) * 8192;
      p[6 + k] = sub(left.edge_coefs_right[k], sum) / divisor;
    }
  }
  return p;
}

PredictDCResult reference_adv_predict_dc_pix(const ProbabilityTables& pt, const std::array<std::int32_t, 64>& dq,
                                   std::uint16_t q0, const NeighborSummary& above, const NeighborSummary& left,
                                   bool wrap16_shared_edges, bool wrap16_dc_edges) {
  // Pixels are 8× their value, without the DC term.
  const auto pixels = idct_without_dc(dq);
  PredictDCResult r;
  std::array<std::int16_t, 8> d_above{};
  std::array<std::int16_t, 8> d_left{};
  for (unsigned i = 0; i < 8; ++i) {
    // a and l are the pixels one step outside row 0 and column 0; the below/right values
    // extrapolate outward from the last two rows and columns and are handed on to later blocks.
    const std::int16_t a = extrapolate(pixels[0][i], pixels[1][i], wrap16_dc_edges);
    const std::int16_t l = extrapolate(pixels[i][0], pixels[i][1], wrap16_dc_edges);
    r.next_edge_pixels_below[i] = static_cast<std::uint16_t>(extrapolate(pixels[7][i], pixels[6][i], wrap16_shared_edges));
    r.next_edge_pixels_right[i] = static_cast<std::uint16_t>(extrapolate(pixels[i][7], pixels[i][6], wrap16_shared_edges));
    // The neighbour's stored edge pixel minus this block's extrapolation, cut to 16 bits; this gap
    // is what the DC must supply.
    d_above[i] = static_cast<std::int16_t>(above.edge_pixels_below[i] - static_cast<std::uint16_t>(a));
    d_left[i] = static_cast<std::int16_t>(left.edge_pixels_right[i] - static_cast<std::uint16_t>(l));
  }
  std::int32_t sum_above = 0;
  std::int32_t sum_left = 0;
  for (unsigned i = 0; i < 8; ++i) {
    sum_above = add(sum_above, d_above[i]);
    sum_left = add(sum_left, d_left[i]);
  }
  const std::int32_t q = q0;
  if (pt.all_present) {
    // The sums of eight int16 values stay within ±262,144, so m is their floor-halved mean.
    const std::int32_t m = add(sum_above, sum_left) >> 1;
    // m/q truncates, then +4 >>3 rounds away the 8× scale: m = 100, q = 2 gives 50, then (50+4)>>3
    // = 6.
    r.predicted_dc = (m / q + 4) >> 3;
    std::int32_t lo = d_above[0];
    std::int32_t hi = d_above[0];
    for (unsigned i = 0; i < 8; ++i) {
      // lo and hi span all 16 differences from both edges.
      lo = std::min<std::int32_t>({lo, d_above[i], d_left[i]});
      hi = std::max<std::int32_t>({hi, d_above[i], d_left[i]});
    }
    r.uncertainty = static_cast<std::int16_t>((hi - lo) >> 3);
    const std::int32_t from_left = sub(sum_left, m);
    const std::int32_t from_above = sub(sum_above, m);
    // In 64 bits the absolute value cannot overflow even at INT32_MIN.
    const std::int64_t abs_left = std::llabs(from_left);
    const std::int64_t abs_above = std::llabs(from_above);
    // The side whose sum lies nearer the mean sets uncertainty2; on a tie from_above is taken.
    r.uncertainty2 = static_cast<std::int16_t>((abs_left < abs_above ? from_left : from_above) >> 3);
    return r;
  }
  // With no neighbour, predicted_dc and both uncertainties stay 0, but the next-edge pixels are
  // still filled.
  if (!pt.left_present && !pt.above_present) return r;
  // When both flags are set without all_present, the left side is used.
  const auto& d = pt.left_present ? d_left : d_above;
  const std::int32_t sum = pt.left_present ? sum_left : sum_above;
  r.predicted_dc = (sum / q + 4) >> 3;
  const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
  r.uncertainty = static_cast<std::int16_t>((static_cast<std::int32_t>(*hi) - *lo) >> 3);
  return r;
}

NeighborSummary reference_make_summary(const std::array<std::int32_t, 64>& dq, const PredictDCResult& prediction,
                             std::int16_t dc, std::uint16_t q0, std::uint8_t num_non_zeros) {
  NeighborSummary s;
  for (unsigned a = 0; a < 8; ++a) {
    std::int32_t below = 0;
    std::int32_t right = 0;
    for (unsigned b = 0; b < 8; ++b) {
      // below weights the a-th run of eight consecutive entries, right the entries at stride 8;
      // odd weights are negated, so each sum alternates sign.
      below = add(below, mul(dq[8 * a + b], ALTERNATING_WEIGHTS[b]));
      right = add(right, mul(dq[8 * b + a], ALTERNATING_WEIGHTS[b]));
    }
    s.edge_coefs_below[a] = below;
    s.edge_coefs_right[a] = right;
  }
  // dc·q0 cut to 16 bits is added mod 2^16: dc = 3, q0 = 16 adds 48; dc = −1, q0 = 1 adds 65535,
  // which subtracts 1.
  const auto dc_term = static_cast<std::uint16_t>(static_cast<std::int32_t>(dc) * q0);
  for (unsigned i = 0; i < 8; ++i) {
    s.edge_pixels_right[i] = static_cast<std::uint16_t>(prediction.next_edge_pixels_right[i] + dc_term);
    s.edge_pixels_below[i] = static_cast<std::uint16_t>(prediction.next_edge_pixels_below[i] + dc_term);
  }
  s.num_non_zeros = num_non_zeros;
  return s;
}

// ---- end of the scalar definition ----

struct Random {
  std::mt19937 rng;
  explicit Random(std::uint32_t seed) : rng(seed) {}
  // Result is 0..n−1 by remainder; n must be nonzero.
  std::uint32_t below(std::uint32_t n) { return rng() % n; }
  // mostly small values, sometimes anything the type holds
  std::int32_t value(std::int32_t small, std::int64_t lo, std::int64_t hi) {
    // A quarter of the draws are uniform in lo..hi, a quarter are an extreme, and half are in
    // −small..small; value(60, ...) thus mostly stays within ±60.
    switch (below(4)) {
      // hi − lo + 1 is formed in 64 bits, since the full int32 span is 2^32.
      case 0: return static_cast<std::int32_t>(lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1)));
      case 1: return below(2) ? static_cast<std::int32_t>(hi) : static_cast<std::int32_t>(lo);
      default: return static_cast<std::int32_t>(below(2 * small + 1)) - small;
    }
  }
};

QuantizationTables random_table(Random& r) {
  QuantizationTables t;
  // One third of the quantizers land anywhere in 1..65535, the rest in 1..40; none is 0, which the
  // predictions divide by.
  for (auto& q : t.transposed_quantizers) q = static_cast<std::uint16_t>(1 + (r.below(3) == 0 ? r.below(65535) : r.below(40)));
  return t;
}

AlignedBlock random_block(Random& r, std::int32_t small) {
  AlignedBlock b;
  // Two thirds of the coefficients are zero; the rest may reach −32768 or 32767, which exercises
  // the 16-bit wraps.
  for (auto& c : b.coef) c = r.below(3) ? 0 : static_cast<std::int16_t>(r.value(small, -32768, 32767));
  return b;
}

NeighborSummary random_summary(Random& r) {
  NeighborSummary s;
  // Mostly within ±2^20, sometimes any int32 including the extremes, so the subtraction in
  // predict_edges wraps.
  for (auto& v : s.edge_coefs_below) v = r.value(1 << 20, INT32_MIN, INT32_MAX);
  for (auto& v : s.edge_coefs_right) v = r.value(1 << 20, INT32_MIN, INT32_MAX);
  // Edge pixels span the whole uint16 range, so the 16-bit differences in the DC prediction wrap.
  for (auto& v : s.edge_pixels_right) v = static_cast<std::uint16_t>(r.value(3000, 0, 65535));
  for (auto& v : s.edge_pixels_below) v = static_cast<std::uint16_t>(r.value(3000, 0, 65535));
  s.num_non_zeros = static_cast<std::uint8_t>(r.below(50));
  return s;
}

// Comparing field by field makes a failure name the field that differs.
void expect_same(const PredictDCResult& a, const PredictDCResult& b) {
  EXPECT_EQ(a.predicted_dc, b.predicted_dc);
  EXPECT_EQ(a.uncertainty, b.uncertainty);
  EXPECT_EQ(a.uncertainty2, b.uncertainty2);
  EXPECT_EQ(a.next_edge_pixels_right, b.next_edge_pixels_right);
  EXPECT_EQ(a.next_edge_pixels_below, b.next_edge_pixels_below);
}

void expect_same(const NeighborSummary& a, const NeighborSummary& b) {
  EXPECT_EQ(a.edge_coefs_below, b.edge_coefs_below);
  EXPECT_EQ(a.edge_coefs_right, b.edge_coefs_right);
  EXPECT_EQ(a.edge_pixels_right, b.edge_pixels_right);
  EXPECT_EQ(a.edge_pixels_below, b.edge_pixels_below);
  EXPECT_EQ(a.num_non_zeros, b.num_non_zeros);
}

TEST(PredictionsMatchTheDefinition, RandomBlocks) {
  // A fixed seed makes every failure reproducible.
  Random r(20240611);
  const ProbabilityTables layouts[] = {ALL, TOP_ONLY, LEFT_ONLY, NEITHER};
  // Stops after the first failing iteration so the output is not flooded; SCOPED_TRACE reports
  // which i failed.
  for (int i = 0; i < 4000 && !::testing::Test::HasFailure(); ++i) {
    SCOPED_TRACE(i);
    // Odd iterations draw small magnitudes within ±60, even ones within ±2047.
    const std::int32_t small = i % 2 ? 60 : 2047;
    const QuantizationTables qt = random_table(r);
    const AlignedBlock block = random_block(r, small), left = random_block(r, small), above = random_block(r, small),
                       above_left = random_block(r, small);
    const NeighborSummary ls = random_summary(r), as = random_summary(r);
    // i % 4 cycles through all four neighbour layouts.
    const ProbabilityTables& pt = layouts[i % 4];
    const bool shared = r.below(2), dc = r.below(2);

    // The vector result feeds every later check once it has been compared with the reference.
    const auto dq = dequantize_without_dc(block, qt);
    EXPECT_EQ(dq, reference_dequantize_without_dc(block, qt));
    EXPECT_EQ(calc_coefficient_context_7x7_aavg_block(pt, left, above, above_left),
              reference_calc_coefficient_context_7x7_aavg_block(pt, left, above, above_left));
    EXPECT_EQ(predict_edges(pt, dq, qt, as, ls), reference_predict_edges(pt, dq, qt, as, ls));
    const std::uint16_t q0 = qt.transposed_quantizers[0];
    // Both make_summary forms receive the same vector prediction, so that check tests make_summary
    // alone.
    const auto prediction = adv_predict_dc_pix(pt, dq, q0, as, ls, shared, dc);
    expect_same(prediction, reference_adv_predict_dc_pix(pt, dq, q0, as, ls, shared, dc));
    const auto dc_value = static_cast<std::int16_t>(r.value(100, -32768, 32767));
    expect_same(make_summary(dq, prediction, dc_value, q0, 7), reference_make_summary(dq, prediction, dc_value, q0, 7));
  }
}

// The edge predictions divide without a division instruction: every quantizer
// against dividends at the limits and around multiples of the divisor.
TEST(PredictionsMatchTheDefinition, EdgeDivisionByEveryQuantizer) {
  NeighborSummary above;
  std::array<std::int32_t, 64> dq{};
  QuantizationTables qt;
  std::mt19937 rng(5);
  unsigned mismatches = 0;
  for (std::uint32_t q = 1; q < 65536; ++q) {
    // Every quantizer equals q, so each of the seven above predictions divides by the same q·8192.
    qt.transposed_quantizers.fill(static_cast<std::uint16_t>(q));
    const std::int64_t d = static_cast<std::int64_t>(q) * 8192;
    // k runs from 0 to ⌊2^31 / d⌋; for q = 1, k·d can reach 2^31, which the clamp turns into
    // INT32_MAX.
    const std::int64_t k = static_cast<std::int64_t>(rng() % (2147483648ull / static_cast<std::uint64_t>(d) + 1));
    // The limits, an exact multiple, one below it, and the negatives around it; the random value
    // may exceed INT32_MAX and is clamped too.
    const std::int64_t candidates[7] = {INT32_MIN, INT32_MAX, k * d, k * d - 1, -(k * d) + 1, -(k * d), static_cast<std::int64_t>(rng())};
    for (std::size_t j = 0; j < 7; ++j) {
      above.edge_coefs_below[1 + j] = static_cast<std::int32_t>(std::clamp<std::int64_t>(candidates[j], INT32_MIN, INT32_MAX));
    }
    // With dq all zero the weighted sums vanish, so each prediction is edge_coefs_below[1+j]
    // divided by d; TOP_ONLY leaves the left summary unread.
    const auto fast = predict_edges(TOP_ONLY, dq, qt, above, NEIGHBOR_DATA_EMPTY);
    for (unsigned j = 0; j < 7; ++j) mismatches += fast[j] != above.edge_coefs_below[1 + j] / static_cast<std::int32_t>(d);
  }
  // Counting mismatches avoids a separate failure message for each of the more than 458,000 cases.
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace ostrel
