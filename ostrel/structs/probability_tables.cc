#include "ostrel/structs/probability_tables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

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

// The vector helpers below live in this file only, so the ABI note about
// passing 32-byte vectors without AVX concerns no caller.
#pragma GCC diagnostic ignored "-Wpsabi"

// On x86-64 the public functions below also come in an AVX2 form chosen when the
// program loads: the baseline target has no 32-bit vector multiply, and every
// helper is inlined into both forms. The arithmetic is integer and the same in
// both, so the results are identical.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OSTREL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define OSTREL_INLINE [[gnu::always_inline]] inline
#else
#define OSTREL_VECTOR_CLONES
#define OSTREL_INLINE inline
#endif

// Eight lanes of 32-bit wrapping arithmetic (unsigned, so that no overflow is
// undefined); a block row or column is one vector. Arithmetic right shifts go
// through the signed form.
using U8 = std::uint32_t __attribute__((vector_size(32)));
using S8 = std::int32_t __attribute__((vector_size(32)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using S16x8 = std::int16_t __attribute__((vector_size(16)));

OSTREL_INLINE U8 load8(const std::int32_t* p) {
  U8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
OSTREL_INLINE void store8(std::int32_t* p, U8 v) { std::memcpy(p, &v, sizeof v); }
OSTREL_INLINE U8 widen(const std::uint16_t* p) {
  U16x8 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, U8);
}
OSTREL_INLINE U8 sra(U8 v, int s) { return reinterpret_cast<U8>(reinterpret_cast<S8>(v) >> s); }
// The low 16 bits as a signed value.
OSTREL_INLINE U8 sext16(U8 v) { return sra(v << 16, 16); }

using U4 = std::uint32_t __attribute__((vector_size(16)));

// a b c d (rows of 4) become their columns.
OSTREL_INLINE void transpose4(U4& a, U4& b, U4& c, U4& d) {
  const U4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const U4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const U4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const U4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// r[i] lane j becomes r[j] lane i, by 4 × 4 quarters in 16-byte vectors (wider
// shuffles are slow where the target has no 32-byte registers).
OSTREL_INLINE void transpose(std::array<U8, 8>& r) {
  std::array<U4, 16> h;  // h[2i] the low half of row i, h[2i + 1] the high half
  for (unsigned i = 0; i < 8; ++i) {
    h[2 * i] = __builtin_shufflevector(r[i], r[i], 0, 1, 2, 3);
    h[2 * i + 1] = __builtin_shufflevector(r[i], r[i], 4, 5, 6, 7);
  }
  transpose4(h[0], h[2], h[4], h[6]);
  transpose4(h[1], h[3], h[5], h[7]);
  transpose4(h[8], h[10], h[12], h[14]);
  transpose4(h[9], h[11], h[13], h[15]);
  // the off-diagonal quarters trade places
  for (unsigned i = 0; i < 4; ++i) std::swap(h[2 * i + 1], h[8 + 2 * i]);
  for (unsigned i = 0; i < 8; ++i) r[i] = __builtin_shufflevector(h[2 * i], h[2 * i + 1], 0, 1, 2, 3, 4, 5, 6, 7);
}

// The 181-steps and butterflies shared by both passes; `out` in pixel order.
OSTREL_INLINE void idct_tail(U8 x0, U8 x1, U8 x2, U8 x3, U8 x4, U8 x5, U8 x6, U8 x7, U8 x8, int shift, std::array<U8, 8>& out) {
  x1 = x4 + x6;
  x4 = x4 - x6;
  x6 = x5 + x7;
  x5 = x5 - x7;
  x7 = x8 + x3;
  x8 = x8 - x3;
  x3 = x0 + x2;
  x0 = x0 - x2;
  x2 = sra(181 * (x4 + x5) + 128, 8);
  x4 = sra(181 * (x4 - x5) + 128, 8);
  out[0] = sra(x7 + x1, shift);
  out[1] = sra(x3 + x2, shift);
  out[2] = sra(x0 + x4, shift);
  out[3] = sra(x8 + x6, shift);
  out[4] = sra(x8 - x6, shift);
  out[5] = sra(x0 - x4, shift);
  out[6] = sra(x3 - x2, shift);
  out[7] = sra(x7 - x1, shift);
}

// 8× the pixels without the DC as signed 16-bit values, by row: entry y lane x
// is P[y][x]. The first pass runs over u with the eight v as lanes, the second
// over v with the eight pixel columns as lanes.
OSTREL_INLINE std::array<U8, 8> idct_without_dc(const std::array<std::int32_t, 64>& dq) {
  std::array<U8, 8> c;
  for (unsigned u = 0; u < 8; ++u) c[u] = load8(&dq[8 * u]);
  std::array<U8, 8> rows;  // [pixel column] lanes v
  {
    U8 x0 = (c[0] << 11) + 128;
    U8 x1 = c[4] << 11;
    U8 x2 = c[6], x3 = c[2], x4 = c[1], x5 = c[7], x6 = c[5], x7 = c[3];
    U8 x8 = 565 * (x4 + x5);
    x4 = x8 + 2276 * x4;
    x5 = x8 - 3406 * x5;
    x8 = 2408 * (x6 + x7);
    x6 = x8 - 799 * x6;
    x7 = x8 - 4017 * x7;
    x8 = x0 + x1;
    x0 = x0 - x1;
    x1 = 1108 * (x3 + x2);
    x2 = x1 - 3784 * x2;
    x3 = x1 + 1568 * x3;
    idct_tail(x0, x1, x2, x3, x4, x5, x6, x7, x8, 8, rows);
  }
  transpose(rows);  // now [v] lanes pixel column
  std::array<U8, 8> p;
  {
    const auto& r = rows;
    U8 x0 = (r[0] << 8) + 8192;
    U8 x1 = r[4] << 8;
    U8 x2 = r[6], x3 = r[2], x4 = r[1], x5 = r[7], x6 = r[5], x7 = r[3];
    U8 x8 = 565 * (x4 + x5) + 4;
    x4 = sra(x8 + 2276 * x4, 3);
    x5 = sra(x8 - 3406 * x5, 3);
    x8 = 2408 * (x6 + x7) + 4;
    x6 = sra(x8 - 799 * x6, 3);
    x7 = sra(x8 - 4017 * x7, 3);
    x8 = x0 + x1;
    x0 = x0 - x1;
    x1 = 1108 * (x3 + x2) + 4;
    x2 = sra(x1 - 3784 * x2, 3);
    x3 = sra(x1 + 1568 * x3, 3);
    idct_tail(x0, x1, x2, x3, x4, x5, x6, x7, x8, 11, p);
  }
  for (auto& v : p) v = sext16(v);
  return p;
}

// One pixel beyond an edge: a + trunc((a − b) / 2), in 16-bit wrapping arithmetic
// or in 32 bits; the caller keeps the low 16 bits. a and b are signed 16-bit.
OSTREL_INLINE U8 extrapolate(U8 a, U8 b, bool wrap16) {
  U8 d = a - b;
  if (wrap16) d = sext16(d);
  return a + sra(d + (d >> 31), 1);
}

OSTREL_INLINE void store_u16(std::array<std::uint16_t, 8>& out, U8 v) {
  const U16x8 n = __builtin_convertvector(v, U16x8);
  std::memcpy(out.data(), &n, sizeof n);
}

OSTREL_INLINE std::array<std::int32_t, 8> to_array(U8 v) {
  std::array<std::int32_t, 8> a;
  store8(a.data(), v);
  return a;
}

// x / (q·8192) truncated, for every int32 x and quantizer q ≥ 1, without a
// division: truncation composes, so it is trunc(trunc(x / 8192) / q), and the
// second step is a multiply by ⌈2^35 / q⌉ and a shift, exact for dividends up to
// 2^18 and divisors below 2^17.
struct EdgeDivisors {
  std::array<std::uint64_t, 65536> reciprocal{};
  EdgeDivisors() {
    for (std::uint64_t q = 1; q < 65536; ++q) reciprocal[q] = ((std::uint64_t{1} << 35) + q - 1) / q;
  }
};
const EdgeDivisors kEdgeDivisors;

OSTREL_INLINE std::int32_t divide_by_edge_quantizer(std::int32_t x, std::uint16_t q) {
  const std::uint32_t n = (x < 0 ? 0u - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x)) >> 13;
  const auto quotient = static_cast<std::int32_t>((n * kEdgeDivisors.reciprocal[q]) >> 35);
  return x < 0 ? -quotient : quotient;
}

OSTREL_INLINE U8 rows_weighted(const std::array<U8, 8>& rows, const std::array<std::int32_t, 8>& weights) {
  U8 sum{};
  for (unsigned i = 0; i < 8; ++i) sum += rows[i] * static_cast<std::uint32_t>(weights[i]);
  return sum;
}

}  // namespace

OSTREL_VECTOR_CLONES
std::array<std::int32_t, 64> dequantize_without_dc(const AlignedBlock& block, const QuantizationTables& qt) {
  std::array<std::int32_t, 64> dq;
  for (unsigned i = 0; i < 64; i += 8) {
    S16x8 c;
    U16x8 q;
    std::memcpy(&c, &block.coef[i], sizeof c);
    std::memcpy(&q, &qt.transposed_quantizers[i], sizeof q);
    store8(&dq[i], reinterpret_cast<U8>(__builtin_convertvector(c, S8)) * __builtin_convertvector(q, U8));
  }
  dq[0] = 0;
  return dq;
}

std::uint32_t interior_count_class(const ProbabilityTables& pt, const NeighborSummary& above,
                                   const NeighborSummary& left) {
  if (pt.above_present && pt.left_present) {
    return NEIGHBOR_COUNT_BIN[(above.num_non_zeros + left.num_non_zeros + 2u) >> 2];
  }
  if (pt.above_present) return NEIGHBOR_COUNT_BIN[(above.num_non_zeros + 1u) >> 1];
  if (pt.left_present) return NEIGHBOR_COUNT_BIN[(left.num_non_zeros + 1u) >> 1];
  return 0;
}

OSTREL_VECTOR_CLONES
std::array<std::uint16_t, 64> calc_coefficient_context_7x7_aavg_block(const ProbabilityTables& pt,
                                                                      const AlignedBlock& left,
                                                                      const AlignedBlock& above,
                                                                      const AlignedBlock& above_left) {
  std::array<std::uint16_t, 64> ctx{};
  if (!pt.left_present && !pt.above_present) return ctx;
  // 16-bit lanes wrap as the scalar definition does; lane 0 of a row is an edge
  const U16x8 interior_lanes = {0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  auto row_magnitude = [](const AlignedBlock& b, unsigned i) {
    S16x8 v;
    std::memcpy(&v, &b.coef[i], sizeof v);
    const auto sign = reinterpret_cast<U16x8>(v >> 15);
    return (reinterpret_cast<U16x8>(v) ^ sign) - sign;
  };
  for (unsigned i = 8; i < 64; i += 8) {
    U16x8 c;
    if (pt.all_present) {
      const U16x8 sum = row_magnitude(left, i) + row_magnitude(above, i);
      c = (13 * sum + 6 * row_magnitude(above_left, i)) >> 5;
    } else {
      c = row_magnitude(pt.left_present ? left : above, i);
    }
    c &= interior_lanes;
    std::memcpy(&ctx[i], &c, sizeof c);
  }
  return ctx;
}

OSTREL_VECTOR_CLONES
std::array<std::int32_t, 14> predict_edges(const ProbabilityTables& pt, const std::array<std::int32_t, 64>& dq,
                                           const QuantizationTables& qt, const NeighborSummary& above,
                                           const NeighborSummary& left) {
  std::array<std::int32_t, 14> p{};
  if (!pt.above_present && !pt.left_present) return p;
  std::array<U8, 8> c;
  for (unsigned u = 0; u < 8; ++u) c[u] = load8(&dq[8 * u]);
  if (pt.left_present) {
    // lane k: Σ_u dq[8u + k]·W[u]
    const auto sums = to_array(load8(left.edge_coefs_right.data()) - rows_weighted(c, EDGE_WEIGHTS));
    for (unsigned k = 1; k < 8; ++k) {
      p[6 + k] = divide_by_edge_quantizer(sums[k], qt.transposed_quantizers[k]);
    }
  }
  if (pt.above_present) {
    transpose(c);  // lane k: Σ_v dq[8k + v]·W[v]
    const auto sums = to_array(load8(above.edge_coefs_below.data()) - rows_weighted(c, EDGE_WEIGHTS));
    for (unsigned k = 1; k < 8; ++k) {
      p[k - 1] = divide_by_edge_quantizer(sums[k], qt.transposed_quantizers[8 * k]);
    }
  }
  return p;
}

OSTREL_VECTOR_CLONES
PredictDCResult adv_predict_dc_pix(const ProbabilityTables& pt, const std::array<std::int32_t, 64>& dq,
                                   std::uint16_t q0, const NeighborSummary& above, const NeighborSummary& left,
                                   bool wrap16_shared_edges, bool wrap16_dc_edges) {
  std::array<U8, 8> rows = idct_without_dc(dq);
  PredictDCResult r;
  const U8 a = extrapolate(rows[0], rows[1], wrap16_dc_edges);
  store_u16(r.next_edge_pixels_below, extrapolate(rows[7], rows[6], wrap16_shared_edges));
  transpose(rows);  // now by column
  const U8 l = extrapolate(rows[0], rows[1], wrap16_dc_edges);
  store_u16(r.next_edge_pixels_right, extrapolate(rows[7], rows[6], wrap16_shared_edges));
  if (!pt.left_present && !pt.above_present) return r;

  const auto d_above = to_array(sext16(widen(above.edge_pixels_below.data()) - a));
  const auto d_left = to_array(sext16(widen(left.edge_pixels_right.data()) - l));
  std::int32_t sum_above = 0;
  std::int32_t sum_left = 0;
  for (unsigned i = 0; i < 8; ++i) {
    sum_above += d_above[i];
    sum_left += d_left[i];
  }
  const std::int32_t q = q0;
  if (pt.all_present) {
    const std::int32_t m = add(sum_above, sum_left) >> 1;
    r.predicted_dc = (m / q + 4) >> 3;
    std::int32_t lo = d_above[0];
    std::int32_t hi = d_above[0];
    for (unsigned i = 0; i < 8; ++i) {
      lo = std::min<std::int32_t>({lo, d_above[i], d_left[i]});
      hi = std::max<std::int32_t>({hi, d_above[i], d_left[i]});
    }
    r.uncertainty = static_cast<std::int16_t>((hi - lo) >> 3);
    const std::int32_t from_left = sub(sum_left, m);
    const std::int32_t from_above = sub(sum_above, m);
    const std::int64_t abs_left = std::llabs(from_left);
    const std::int64_t abs_above = std::llabs(from_above);
    r.uncertainty2 = static_cast<std::int16_t>((abs_left < abs_above ? from_left : from_above) >> 3);
    return r;
  }
  const auto& d = pt.left_present ? d_left : d_above;
  const std::int32_t sum = pt.left_present ? sum_left : sum_above;
  r.predicted_dc = (sum / q + 4) >> 3;
  const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
  r.uncertainty = static_cast<std::int16_t>((*hi - *lo) >> 3);
  return r;
}

OSTREL_VECTOR_CLONES
NeighborSummary make_summary(const std::array<std::int32_t, 64>& dq, const PredictDCResult& prediction,
                             std::int16_t dc, std::uint16_t q0, std::uint8_t num_non_zeros) {
  NeighborSummary s;
  std::array<U8, 8> c;
  for (unsigned u = 0; u < 8; ++u) c[u] = load8(&dq[8 * u]);
  store8(s.edge_coefs_right.data(), rows_weighted(c, ALTERNATING_WEIGHTS));
  transpose(c);
  store8(s.edge_coefs_below.data(), rows_weighted(c, ALTERNATING_WEIGHTS));
  const auto dc_term = static_cast<std::uint16_t>(static_cast<std::int32_t>(dc) * q0);
  for (unsigned i = 0; i < 8; ++i) {
    s.edge_pixels_right[i] = static_cast<std::uint16_t>(prediction.next_edge_pixels_right[i] + dc_term);
    s.edge_pixels_below[i] = static_cast<std::uint16_t>(prediction.next_edge_pixels_below[i] + dc_term);
  }
  s.num_non_zeros = num_non_zeros;
  return s;
}

std::int32_t wrap_dc_residual(std::int32_t dc, std::int32_t predicted) {
  std::int32_t d = sub(dc, predicted);
  if (d < -1024) d += 2049;
  if (d > 1024) d -= 2049;
  return d;
}

std::int32_t unwrap_dc(std::int32_t predicted, std::int32_t residual) {
  std::int32_t dc = add(predicted, residual);
  if (dc < -1024) dc += 2049;
  if (dc > 1024) dc -= 2049;
  return dc;
}

}  // namespace ostrel
