// Decodes one partition's coded bytes into the coefficients of its rows: the
// exact mirror of ostrel_encode_row_range, with every consistency check a damaged
// stream can fail. Decoded blocks are appended to `images`, which the caller has
// made for the partition (first held block and capacity, BlockBasedImage).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/jpeg/jpeg_position_state.h"
#include "ostrel/metrics.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/structs/byte_io.h"
#include "ostrel/structs/quantization_tables.h"

namespace ostrel {

// Called with an MCU row's index before its first block row is decoded: every
// row of the MCU rows before it is complete by then.
using McuRowHook = std::function<Result<void>(std::uint32_t mcu_row)>;

// On failure the images hold a prefix of the partition's blocks; discard them.
Result<Metrics> ostrel_decode_row_range(const std::vector<QuantizationTables>& quantization_tables,
                                        const TruncateComponents& truncation, std::vector<BlockBasedImage>& images,
                                        ByteSource& source, std::uint32_t min_y, std::uint32_t max_y,
                                        bool is_last_partition, bool wrap16_shared_edges, bool wrap16_dc_edges,
                                        const McuRowHook& before_mcu_row = {});

}  // namespace ostrel
