// The encoder of the ostrel stream: reads a whole JPEG, chooses the partitions,
// writes the stream header, codes every partition on the pool through the
// multiplexer and appends the trailer. Runs on the calling thread (the partition
// jobs on the pool); on failure the bytes written to `out` must be discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"
#include "ostrel/structs/byte_io.h"
#include "ostrel/structs/ostrel_header.h"

namespace ostrel {

Result<void> encode_ostrel_stream(zub::ByteView jpeg, const OstrelFeatures& features, ByteSink& out);

// The partitions cut from the scan reader's candidates (offset, record) whose
// entropy-coded data ends at `end_position`; refuses an empty list.
Result<std::vector<ThreadHandoff>> choose_partitions(
    const std::vector<std::pair<std::uint64_t, RestartSegmentCodingInfo>>& candidates, std::uint64_t end_position,
    std::uint32_t thread_limit);

}  // namespace ostrel
