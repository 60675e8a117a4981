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
// whose length is recorded nowhere (the reader reads as far as it needs; a
// payload that runs out before the last byte is decoded is damaged). A coded
// payload is never longer than the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zub_cm {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr int kStreamVersion = 3;

// The most raw bytes that one payload byte can code. After renormalisation the
// coder's interval W = high - low + 1 is at least 2, and every bit, whatever
// its probability (1..4095 in 1/4096), leaves at most W * 8191/8192 of it;
// each payload byte read widens W by exactly 256, and W starts at 2^32 (the
// first four bytes). R bytes read thus code at most 8R / log2(8192/8191), about
// 45,400 R bits or 5678 R bytes. A valid payload is read to its end and no
// further, so it holds at least raw_size / 5678 bytes; the bound rounds up.
inline constexpr std::uint64_t kMaxRawBytesPerPayloadByte = 8192;

// Fewest payload bytes a coded stream of raw_size bytes can have.
std::uint64_t min_coded_payload(std::uint64_t raw_size);

// CRC-32 over a table built once per process.
std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len);

// zub_cm_compress with a chosen model version (1..3), so the readers of the
// older versions can be tested. Same argument checks and return codes.
int compress_with_version(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                          std::uint64_t dst_cap, std::uint64_t* dst_len, int level, int version);

}  // namespace zub_cm
