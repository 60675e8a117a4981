// The block writer: the one thread of a pack run that writes blocks. Finished
// blocks arrive in any order; it writes them strictly in block-number order,
// back to back from `start`, records where each lies, counts stored bytes and
// codecs per block kind, and gives one window slot back per block. Its first
// failure aborts the window (stopping the producer) and it then only drains.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "format/tables.h"
#include "options/window.h"
#include "planner/channel.h"
#include "planner/job.h"
#include "staging/buffered_writer.h"
#include "util/error.h"

namespace pack {

struct WrittenBlocks {
  std::vector<format::BlockInfo> blocks;  // in block order
  std::array<std::uint64_t, kKinds> stored_by_kind{};
  std::array<std::uint8_t, kKinds> codecs_by_kind{};
};

// Runs until `done` is closed and empty. `writer` is used by this thread alone
// while it runs; `first` is the number of the first new block.
zub::Result<WrittenBlocks> block_writer(Channel<Done>& done, BufferedWriter& writer, Window& window,
                                        std::uint64_t start, std::uint32_t first);

}  // namespace pack
