// Pieces of the extract estimate exposed for its tests.
#pragma once

#include <cstdint>
#include <vector>

namespace estimate::internal {

// Positions in the block list (raw lengths, in list order) of the blocks whose
// decoding is timed: every stride-th block while the running raw total stays
// within 32 MiB, the first one always.
std::vector<std::size_t> timed_positions(const std::vector<std::uint64_t>& raw_lengths);

}  // namespace estimate::internal
