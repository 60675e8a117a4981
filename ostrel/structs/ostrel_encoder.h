// Codes the coefficients of one partition (a range of luma block rows) into the
// partition's bytes, in the row schedule of RowSpec. Each call starts a fresh
// model; every component's first row in the partition is coded without upper
// neighbours, so partitions can be coded and decoded independently.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/jpeg/jpeg_position_state.h"
#include "ostrel/metrics.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/structs/byte_io.h"
#include "ostrel/structs/quantization_tables.h"

namespace ostrel {

// Every coded byte has been handed to `sink` when this returns successfully; on
// failure the bytes handed so far must be discarded with the whole stream.
Result<Metrics> ostrel_encode_row_range(const std::vector<QuantizationTables>& quantization_tables,
                                        const std::vector<BlockBasedImage>& images, ByteSink& sink,
                                        const TruncateComponents& truncation, std::uint32_t min_y,
                                        std::uint32_t max_y, bool is_last_partition, bool wrap16_shared_edges,
                                        bool wrap16_dc_edges);

}  // namespace ostrel
