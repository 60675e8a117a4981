// The JPEG scan reader: turns a whole JPEG file into its parsed header, the
// reconstruction data that rebuild the file bit-exact besides the coefficients,
// one coefficient image per component, and one restart-segment record per MCU row
// of the first scan (the candidates for partition starts).
//
// Sequential (SOF0/SOF1) files have only their first scan decoded; everything after
// its entropy-coded data is kept verbatim. Progressive (SOF2) files have every scan
// decoded. A sequential file that ends inside its scan data is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel/jpeg/bit_reader.h"
#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/jpeg/cursor.h"
#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_position_state.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"

namespace ostrel {

struct ReconstructionInfo {
  // The header bytes as read, from just after FF D8; for progressive files also
  // the segments between scans.
  zub::Bytes header_bytes;
  // Restart-marker counts per scan, used by the writer when present.
  std::vector<std::uint32_t> restart_counts;
  bool restart_counts_present = false;
  // Its first byte: restart markers to append after a rebuilt sequential scan.
  zub::Bytes restart_errors;
  // Fill value (0x00 or 0xFF) of the pad bits before markers, from the first
  // non-empty padding.
  std::optional<std::uint8_t> padding_bit;
  // The bytes after the entropy-coded data, written back verbatim.
  zub::Bytes trailing_bytes;
  bool ended_early = false;
  std::uint32_t max_component = 0;
  std::uint32_t max_spectral_end = 0;
  std::uint8_t max_approx = 0;
  // Per component, the largest block position decoded in a sequential scan.
  std::array<std::uint32_t, 4> max_block_pos{};
  TruncateComponents truncation;
};

// The state of the first scan at the start of one MCU row.
struct RestartSegmentCodingInfo {
  std::array<std::int16_t, 4> dc_predictors{};
  std::uint32_t first_luma_row = 0;
  std::uint32_t end_luma_row = 0;
  // The already-consumed high bits of the partly read byte, low bits zero.
  std::uint8_t partial_byte = 0;
  std::uint8_t partial_bit_count = 0;
};

struct JpegReadResult {
  std::vector<BlockBasedImage> images;
  // (offset of the first byte that still holds unread bits, record); offsets are
  // 0 for progressive files.
  std::vector<std::pair<std::uint64_t, RestartSegmentCodingInfo>> partitions;
  // Where the entropy-coded data of a sequential file ended (two bytes before the
  // end for a truncated file); for a progressive file, after the end of image.
  std::uint64_t end_position = 0;
};

// Reads the whole file at `cursor`; afterwards the cursor's position is the number
// of bytes consumed. `header` and `info` must be fresh; on failure discard them.
Result<JpegReadResult> read_jpeg_file(Cursor& cursor, JpegHeader& header, ReconstructionInfo& info,
                                      const OstrelFeatures& features);

// Parses the header segments up to the next scan and records them in `info`.
Result<bool> prepare_to_decode_next_scan(JpegHeader& header, ReconstructionInfo& info, Cursor& cursor,
                                         const OstrelFeatures& features);

// One sequential block in zigzag order into a cleared `block` (position 0 gets the
// DC difference as coded): returns one past the last coded coefficient.
Result<std::uint32_t> decode_block_seq(BitReader& reader, const HuffTree& dc_tree, const HuffTree& ac_tree,
                                       std::array<std::int16_t, 64>& block);

}  // namespace ostrel
