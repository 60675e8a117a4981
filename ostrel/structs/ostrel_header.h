// The ostrel stream header: the fixed part and the zlib-compressed header sections.
//
// Stream layout (integers little-endian):
//   0   28  fixed header: CF 84; format 01; 'X' (progressive) or 'Z'; partition
//           count (byte); 00 00 00; "MS"; u32 inflated section length; flag byte
//           (0x80 | bit0 shared-edge switch | bit1 DC-edge switch); encoder version
//           '5'; 4 revision bytes; u32 original file size; u32 C
//   28  C   the header sections as one zlib stream
//   +3      "CMP", then the multiplexed partition blocks (multiplexer.h)
//   end-4   u32 total stream length, these 4 bytes included
// Sections after inflating, in the order written:
//   "HDR" u32 n, n bytes      the JPEG header bytes after FF D8 (always, first)
//   "P0D" 1 byte              the pad-bit value, 0 when there is none
//   "HH" k, k x 16 bytes      per partition: u16 first luma row, u32 scan length,
//                             partial byte, partial bit count, 3 x i16 DC, 00 00
//   "CRS" u32 n, n x u32      restart counts (when any)
//   "FRS" u32 n, n bytes      restart errors (when any)
//   "EEE" 7 x u32             early end: max component, spectral end, approx, 4 x
//                             max block position (when the file ended early)
//   "GRB" u32 n, n bytes      bytes after the entropy-coded data (when any)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"
#include "ostrel/structs/byte_io.h"

namespace ostrel {

// One partition of the entropy-coded data.
struct ThreadHandoff {
  std::array<std::int16_t, 4> dc_predictors{};
  std::uint32_t first_luma_row = 0;
  std::uint32_t end_luma_row = 0;  // exclusive
  std::uint32_t scan_offset = 0;
  std::uint32_t scan_length = 0;
  std::uint8_t partial_byte = 0;
  std::uint8_t partial_bit_count = 0;
};

// Most partitions a block header can address.
constexpr std::size_t kMaxPartitions = 16;
constexpr std::size_t kFixedHeaderSize = 28;

struct OstrelHeader {
  std::vector<ThreadHandoff> thread_handoffs;
  ReconstructionInfo reconstruction;
  JpegHeader jpeg_header;
  std::size_t header_read_pos = 0;
  std::uint32_t original_size = 0;
  std::uint8_t format_version = '5';
  std::array<std::uint8_t, 4> revision{};
  std::optional<std::uint32_t> uncompressed_header_size;

  // Writes the fixed header, the compressed sections and "CMP" to `out`.
  Result<void> write_ostrel_header(ByteSink& out, bool wrap16_shared_edges, bool wrap16_dc_edges) const;

  // Reads the C compressed bytes; `original_size` must already be set. Refuses a
  // stream without partitions, with partitions out of row order or more than 16,
  // and one whose recorded lengths do not fit the original size.
  Result<void> read_compressed_ostrel_header(zub::ByteView compressed, const OstrelFeatures& features);
};

}  // namespace ostrel
