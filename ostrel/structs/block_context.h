// What a coded block leaves for its right and lower neighbours, and the position
// of the block being coded within its row and the two-row summary cache.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel {

struct NeighborSummary {
  // For the block below: entry u = Σ_v D[u][v]·W′[v], with the DC taken as 0.
  std::array<std::int32_t, 8> edge_coefs_below{};
  // For the block to the right: entry v = Σ_u D[u][v]·W′[u], with the DC taken as 0.
  std::array<std::int32_t, 8> edge_coefs_right{};
  // Extrapolated pixels just right of the block (by row) and just below it (by
  // column), DC included, 16-bit wrapping.
  std::array<std::uint16_t, 8> edge_pixels_right{};
  std::array<std::uint16_t, 8> edge_pixels_below{};
  std::uint8_t num_non_zeros = 0;  // non-zero interior coefficients
};

// Stands in for an absent neighbour.
inline constexpr NeighborSummary NEIGHBOR_DATA_EMPTY{};

struct BlockContext {
  std::uint32_t block_width = 0;
  std::uint32_t block_index = 0;          // grid index of the current block
  std::uint32_t summary_index = 0;        // its slot in the summary cache
  std::uint32_t above_summary_index = 0;  // the slot of the block above

  void next() {
    ++block_index;
    ++summary_index;
    ++above_summary_index;
  }
};

}  // namespace ostrel
