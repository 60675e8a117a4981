/*
 * For each frame component, picks its quantization table from the header. It scatters the table's
 * 64 zigzag-ordered values into natural and transposed order, and refuses the header when the DC
 * quantizer or any of the 14 edge quantizers is 0. Edge quantizers below 9 then get a noise
 * threshold from a per-position constant; the others keep the default 0.
 */
#include "ostrel/structs/quantization_tables.h"

#include <algorithm>
#include <bit>

#include "ostrel/jpeg/zigzag.h"

namespace ostrel {

namespace {

// T.81 zigzag position k in natural order (8·row + column).
constexpr std::array<std::uint8_t, 64> kZigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Noise threshold constants of the first row (u = 1..7) and first column (v = 1..7).
constexpr std::array<std::uint32_t, 14> kThresholdConstants = {930, 984, 967, 1019, 967, 1019, 1019,
                                                               931, 984, 966, 1019, 968, 1019, 1019};

// Gives the transposed index of edge position p: p = 0..6 gives 8, 16, ..., 56 (row 0, columns
// 1..7), and p = 7..13 gives 1..7 (column 0, rows 1..7).
std::uint32_t edge_index(unsigned p) { return p < 7 ? 8 * (p + 1) : p - 6; }

}  // namespace

Result<std::vector<QuantizationTables>> construct_quantization_tables(const JpegHeader& header) {
  std::vector<QuantizationTables> out;
  for (unsigned c = 0; c < header.component_count; ++c) {
    const auto& q = header.quant_tables[header.components[c].quant_table_id & 3];
    QuantizationTables t;
    for (unsigned k = 0; k < 64; ++k) {
      t.natural_quantizers[kZigzagToNatural[k]] = q[k];
      t.transposed_quantizers[kZigzagToTransposed[k]] = q[k];
    }
    bool has_zero = t.transposed_quantizers[0] == 0;
    for (unsigned p = 0; p < 14; ++p) has_zero |= t.transposed_quantizers[edge_index(p)] == 0;
    if (has_zero) {
      return err_exit_code(ExitCode::UnsupportedJpegWithZeroIdct0,
                           "Quantization table contains zero for edge which would cause a divide by zero");
    }
    for (unsigned p = 0; p < 14; ++p) {
      const std::uint32_t s = t.transposed_quantizers[edge_index(p)];
      if (s >= 9) continue;
      // Example: quantizer 1 at p = 0 gives r = 931, bit width 10, threshold 3; quantizer 2 gives
      // r = 466, threshold 2; quantizer 8 gives r = 117, bit width 7, threshold 0.
      const std::uint32_t r = (s + kThresholdConstants[p]) / s;
      const int bits = std::bit_width(r) - 7;
      t.noise_thresholds[p] = static_cast<std::uint8_t>(std::max(0, bits));
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace ostrel
