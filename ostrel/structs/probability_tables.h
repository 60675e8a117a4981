// Everything the coefficient coders predict from a block's neighbours: which
// neighbours are usable, the class of the expected number of interior non-zeros,
// the interior magnitude context, the first-row and first-column predictions,
// the values a block leaves for its neighbours, and the DC prediction from
// pixels. Encoder and decoder compute them identically, in 32-bit (or where
// stated 16-bit) wrapping integer arithmetic.
#pragma once

#include <array>
#include <cstdint>

#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/structs/block_context.h"
#include "ostrel/structs/quantization_tables.h"

namespace ostrel {

struct ProbabilityTables {
  bool left_present;
  bool above_present;
  bool all_present;  // left, above and above-left
};

inline constexpr ProbabilityTables ALL{true, true, true};
inline constexpr ProbabilityTables TOP_ONLY{false, true, false};
inline constexpr ProbabilityTables LEFT_ONLY{true, false, false};
inline constexpr ProbabilityTables NEITHER{false, false, false};

// Dequantized coefficients: the block times its quantizers, as 32-bit products,
// transposed order; D[0] is set to 0.
std::array<std::int32_t, 64> dequantize_without_dc(const AlignedBlock& block, const QuantizationTables& qt);

// 0..8 from the neighbours' interior non-zero counts.
std::uint32_t interior_count_class(const ProbabilityTables& pt, const NeighborSummary& above,
                                   const NeighborSummary& left);

// Magnitude context of each interior coefficient (entries 0..7 are 0).
std::array<std::uint16_t, 64> calc_coefficient_context_7x7_aavg_block(const ProbabilityTables& pt,
                                                                      const AlignedBlock& left,
                                                                      const AlignedBlock& above,
                                                                      const AlignedBlock& above_left);

// Predictions of the 14 edge coefficients from the interior ones and the
// neighbours' edge values (0 where the neighbour is absent).
std::array<std::int32_t, 14> predict_edges(const ProbabilityTables& pt, const std::array<std::int32_t, 64>& dq,
                                           const QuantizationTables& qt, const NeighborSummary& above,
                                           const NeighborSummary& left);

struct PredictDCResult {
  std::int32_t predicted_dc = 0;
  std::int16_t uncertainty = 0;
  std::int16_t uncertainty2 = 0;
  // Extrapolated pixels right of and below the block, without the DC term.
  std::array<std::uint16_t, 8> next_edge_pixels_right{};
  std::array<std::uint16_t, 8> next_edge_pixels_below{};
};

PredictDCResult adv_predict_dc_pix(const ProbabilityTables& pt, const std::array<std::int32_t, 64>& dq,
                                   std::uint16_t q0, const NeighborSummary& above, const NeighborSummary& left,
                                   bool wrap16_shared_edges, bool wrap16_dc_edges);

// The summary a block leaves once its DC is known.
NeighborSummary make_summary(const std::array<std::int32_t, 64>& dq, const PredictDCResult& prediction,
                             std::int16_t dc, std::uint16_t q0, std::uint8_t num_non_zeros);

// The coded DC residual, brought into −1024..1024, and its inverse.
std::int32_t wrap_dc_residual(std::int32_t dc, std::int32_t predicted);
std::int32_t unwrap_dc(std::int32_t predicted, std::int32_t residual);

}  // namespace ostrel
