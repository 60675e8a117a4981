// The JPEG writer: re-encodes coefficient images into a scan's entropy-coded
// bytes exactly as the original file had them (T.81 Annex F and G coding, with
// every choice an encoder has made the way ostrel's reader requires: end-of-band
// runs as long as the table allows, the recorded pad bits, the recorded restart
// markers, byte stuffing).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ostrel/jpeg/bit_writer.h"
#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/jpeg/huffman.h"
#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_position_state.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/ostrel_error.h"

namespace ostrel {

// Writes the blocks of the scan described by `header` from MCU `first_mcu` (at the
// start of an MCU row) to the next MCU row start or the end of the scan: false
// when the row is done and the scan goes on, true when the scan ended. `last_dc`
// carries the DC predictions from call to call. A non-interleaved progressive scan
// is written whole by one call.
Result<bool> recode_one_mcu_row(BitWriter& writer, std::uint32_t first_mcu, std::array<std::int16_t, 4>& last_dc,
                                const std::vector<BlockBasedImage>& images, const JpegHeader& header,
                                const ReconstructionInfo& info, std::uint32_t scan_index);

// Where the writing of one scan stands between calls of write_scan.
struct ScanCursor {
  JpegPositionState state;
  std::uint32_t restart_markers = 0;
  std::vector<std::uint8_t> correction_bits;
};

// A cursor at MCU `first_mcu` (the start of an MCU row) of the scan of `header`.
ScanCursor start_scan_at(const JpegHeader& header, std::uint32_t first_mcu);

enum class ScanStop : std::uint8_t { RowEnded, ScanDone, Paused };

// Writes the scan's blocks from `cursor` on. Stops at the end of an MCU row when
// `stop_at_row_end`, at the end of the scan, or (Paused, nothing of that block
// written) at a block whose block row of its component is not below
// `available_rows[component]`, when given; a later call goes on from there.
Result<ScanStop> write_scan(BitWriter& writer, ScanCursor& cursor, std::array<std::int16_t, 4>& last_dc,
                            const std::vector<BlockBasedImage>& images, const JpegHeader& header,
                            const ReconstructionInfo& info, std::uint32_t scan_index, bool stop_at_row_end,
                            const std::array<std::uint32_t, 4>* available_rows);

// One sequential block, 64 coefficients in zigzag order with the DC difference first.
void encode_block_seq(BitWriter& writer, const HuffCodes& dc, const HuffCodes& ac,
                      const std::array<std::int16_t, 64>& block);
// The pending end-of-band run, if any; clears it.
void encode_eobrun(BitWriter& writer, const HuffCodes& ac, JpegPositionState& state);
// The pending correction bits, one bit each; empties them.
void encode_crbits(BitWriter& writer, std::vector<std::uint8_t>& correction_bits);

}  // namespace ostrel
