// The plan of block fetches for one read job.
//
// A job reads chunks in a fixed order; each chunk lives in a solid block that
// must be decoded whole. The plan groups consecutive reads of one block into
// steps and decides, within a byte budget, which blocks to keep between their
// uses (only the chunk ranges still to come count) and which to drop and fetch
// again, evicting the block whose next use is farthest away.
#pragma once

#include <cstdint>
#include <vector>

#include "util/error.h"

namespace pack {

// One planned chunk read.
struct ChunkRead {
  std::uint64_t block = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const ChunkRead&) const = default;
};

// A run of consecutive reads of one block.
struct PlanStep {
  std::vector<std::uint64_t> release;  // blocks to drop when the step begins
  std::uint64_t block = 0;
  std::size_t first_read = 0;          // index into the read list
  bool fetch = false;                  // fetched from the readers, else already held
};

struct BlockPlan {
  std::vector<PlanStep> steps;
  std::vector<std::uint64_t> fetch_order;  // block of every fetching step, in step order
};

// The plan for `reads` keeping at most `budget` bytes of held chunk ranges.
zub::Result<BlockPlan> plan_blocks(const std::vector<ChunkRead>& reads, std::uint64_t budget);

}  // namespace pack
