// Internals of the ZUCM stream shared with the tests.
//
// Stream layout (20-byte header, integers little-endian):
//   0  4  magic "ZUCM"
//   4  1  version: 3 when written; 1, 2 and 3 are read, each a model variant
//   5  1  mode: 1 = arithmetic-coded payload, 0 = the input stored as is
//   6  1  level 1..9: the model's memory level, used unchanged by the reader
//   7  1  reserved, written 0 and never checked
//   8  8  raw size: bytes the stream decodes to (upper 32 bits always 0)
//  16  4  CRC-32 (ISO-HDLC, as zlib) of the decoded bytes, 0 when empty
// The payload follows: the raw bytes in mode 0, or in mode 1 the coder's bytes,
// whose length is recorded nowhere (the reader reads as far as it needs and
// takes missing bytes as 0). A coded payload is never longer than the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zub_cm {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr int kStreamVersion = 3;

// CRC-32 over a table built once per process.
std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len);

// zub_cm_compress with a chosen model version (1..3), so the readers of the
// older versions can be tested. Same argument checks and return codes.
int compress_with_version(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                          std::uint64_t dst_cap, std::uint64_t* dst_len, int level, int version);

}  // namespace zub_cm
