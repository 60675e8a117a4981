// Per-component quantizers in the orders the coefficient model needs, and the
// noise thresholds of the 14 edge positions derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/ostrel_error.h"

namespace ostrel {

struct QuantizationTables {
  std::array<std::uint16_t, 64> natural_quantizers{};     // index 8·row + column
  std::array<std::uint16_t, 64> transposed_quantizers{};  // index 8·column + row (block order)
  // 0..6 the first row (u = 1..7), 7..13 the first column (v = 1..7); each 0..3.
  std::array<std::uint8_t, 14> noise_thresholds{};
};

// One table per frame component, in frame order; refused when a DC or edge
// quantizer is 0 (the model divides by them).
Result<std::vector<QuantizationTables>> construct_quantization_tables(const JpegHeader& header);

}  // namespace ostrel
