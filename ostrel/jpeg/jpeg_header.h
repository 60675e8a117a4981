// The parsed JPEG header (ITU-T T.81 marker segments up to a start of scan) that
// the rest of ostrel works from, and its parser.
//
// The parser accepts Huffman-coded SOF0/SOF1 (sequential) and SOF2 (progressive)
// frames with 8-bit samples, up to four components and sampling factors 1 or 2;
// it refuses every other frame type with a message that names it. Each start of
// scan replaces the scan fields; tables and the restart interval accumulate.
#pragma once

#include <array>
#include <cstdint>

#include "ostrel/jpeg/cursor.h"
#include "ostrel/jpeg/huffman.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"

namespace ostrel {

enum class JpegType : std::uint8_t { Unknown = 0, Sequential = 1, Progressive = 2 };

struct ComponentInfo {
  std::uint32_t h_sampling = 0;
  std::uint32_t v_sampling = 0;
  std::uint32_t blocks_per_mcu = 0;
  // The MCU-aligned block grid, padding included.
  std::uint32_t padded_block_rows = 0;
  std::uint32_t padded_block_cols = 0;
  std::uint32_t padded_block_count = 0;
  // The blocks that cover the image.
  std::uint32_t image_block_rows = 0;
  std::uint32_t image_block_cols = 0;
  std::uint32_t image_block_count = 0;
  std::uint32_t component_index = 0;
  std::uint8_t quant_table_id = 0;
  // Set by the latest start of scan that names the component.
  std::uint8_t dc_table_id = 0;
  std::uint8_t ac_table_id = 0;
  // The identifier the frame header gives the component.
  std::uint8_t component_id = 0;
};

struct JpegHeader {
  JpegType jpeg_type = JpegType::Unknown;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t component_count = 0;
  std::array<ComponentInfo, 4> components{};
  // In the order the file gives them (zigzag).
  std::array<std::array<std::uint16_t, 64>, 4> quant_tables{};
  // [class: 0 DC, 1 AC][table id]
  std::array<std::array<HuffCodes, 4>, 2> huffman_codes{};
  std::array<std::array<HuffTree, 4>, 2> huffman_trees{};
  std::array<std::array<bool, 4>, 2> huffman_defined{};
  // In MCUs; 0 = no restart markers.
  std::uint16_t restart_interval = 0;
  std::uint32_t max_h_sampling = 0;
  std::uint32_t max_v_sampling = 0;
  // MCUs per row, MCU rows, MCUs.
  std::uint32_t mcuh = 0;
  std::uint32_t mcuv = 0;
  std::uint32_t mcu_count = 0;
  // The current scan.
  std::uint32_t scan_component_count = 0;
  std::array<std::uint8_t, 4> scan_components{};
  std::uint8_t spectral_start = 0;
  std::uint8_t spectral_end = 0;
  std::uint8_t approx_high = 0;
  std::uint8_t approx_low = 0;

  bool is_progressive() const { return jpeg_type == JpegType::Progressive; }

  // Reads marker segments from `source` and applies them: true once a start of
  // scan was read and the scan header completed, false at the end-of-image marker
  // or at the end of the data. On failure the header is half-filled; discard it.
  static Result<bool> parse(JpegHeader& header, Cursor& source, const OstrelFeatures& features);

  // Every component of the current scan must have the DC and/or AC table it names.
  Result<void> verify_huffman_table(bool check_dc, bool check_ac) const;
};

struct ParseSegmentResult {
  std::size_t consumed = 0;
  bool has_scan = false;
};

// The parser over stored header bytes from `start`: nothing left gives no scan and
// nothing consumed; FF D9 gives no scan and 2 bytes; otherwise the segments up to
// and including the next start of scan.
Result<ParseSegmentResult> read_header_segments(zub::ByteView bytes, std::size_t start, JpegHeader& header,
                                                const OstrelFeatures& features);

}  // namespace ostrel
