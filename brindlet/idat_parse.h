// A run of PNG IDAT chunks: each is a 4-byte big-endian data length, "IDAT", the
// data and a CRC-32 (PNG's, over the type and the data) as 4 bytes big-endian.
// Together the data form one zlib stream: 2 header bytes, raw DEFLATE, the
// Adler-32 big-endian.
#pragma once

#include <cstdint>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "util/bytes.h"

namespace brindlet {

struct IdatContents {
  std::vector<std::uint32_t> chunk_sizes;  // data length of each chunk, all non-zero
  std::uint8_t zlib_header[2] = {0, 0};
  std::uint32_t adler32 = 0;
  std::uint64_t run_length = 0;  // from the first length field to the end of the last CRC
};

struct IdatRun {
  IdatContents contents;
  zub::Bytes deflate;  // the raw DEFLATE bytes between header and Adler-32
};

// PNG's CRC-32 of "IDAT" followed by `data`.
std::uint32_t idat_crc(zub::ByteView data);

// Parses the run whose first chunk starts at `chunk_start` of `buffer`.
// ShortRead ("Need more png data") when the run may go on past the buffer.
Result<IdatRun> parse_idat(zub::ByteView buffer, std::size_t chunk_start);

}  // namespace brindlet
