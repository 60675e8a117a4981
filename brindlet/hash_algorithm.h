// The hash functions of the emulated match finders. Each reads `kWidth` bytes at
// a position; values stay below range() (at most 65,536), which sizes the head
// tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brindlet {

inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// zlib's rotating 3-byte hash with any shift and mask.
struct ZlibRotatingHash {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t shift = 5;
  std::uint32_t mask = 32767;
  std::uint32_t range() const { return (mask & 0xFFFF) + 1; }
  std::uint32_t operator()(const std::uint8_t* p) const {
    const std::uint32_t s = shift % 16;
    return ((((static_cast<std::uint32_t>(p[0]) << s) ^ p[1]) << s) ^ p[2]) & mask;
  }
};

// The same with the two common settings built in.
template <std::uint32_t kShift, std::uint32_t kMask>
struct ZlibRotatingHashFixed {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t range() const { return (kMask & 0xFFFF) + 1; }
  std::uint32_t operator()(const std::uint8_t* p) const {
    return ((((static_cast<std::uint32_t>(p[0]) << kShift) ^ p[1]) << kShift) ^ p[2]) & kMask;
  }
};

struct MiniZHash {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t range() const { return 4096; }
  std::uint32_t operator()(const std::uint8_t* p) const { return (p[0] | ((p[1] & 15u) << 8)) ^ (p[2] >> 1); }
};

struct LibdeflateHash4Fast {
  static constexpr std::uint32_t kWidth = 4;
  std::uint32_t range() const { return 65536; }
  std::uint32_t operator()(const std::uint8_t* p) const { return (load_u32_le(p) * 0x1E35A7BDu) >> 16; }
};

// The head-only 3-byte table of libdeflate's chained match finder; 15 bits.
struct LibdeflateHash3 {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t range() const { return 32768; }
  std::uint32_t operator()(const std::uint8_t* p) const {
    const std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return (v * 0x1E35A7BDu) >> 17;
  }
};

struct ZlibNGHash {
  static constexpr std::uint32_t kWidth = 4;
  std::uint32_t range() const { return 65536; }
  std::uint32_t operator()(const std::uint8_t* p) const { return (load_u32_le(p) * 0x9E3779B1u) >> 16; }
};

// 768 values below 32768, three sub-tables of 256 (one per byte position).
const std::array<std::uint16_t, 768>& RANDOM_VECTOR();

struct RandomVectorHash {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t range() const { return 32768; }
  const std::uint16_t* t = RANDOM_VECTOR().data();  // looked up once, not per position
  std::uint32_t operator()(const std::uint8_t* p) const { return t[p[0]] ^ t[256 + p[1]] ^ t[512 + p[2]]; }
};

// CRC-32C (reflected 0x82F63B78) byte table.
const std::array<std::uint32_t, 256>& CRC32C_TABLE();

// The low 16 bits of CRC-32C, 4 tables deep: entry [k][b] is the CRC of byte b
// followed by k zero bytes, so the CRC of 4 bytes (starting from 0) is the xor
// of 4 independent lookups instead of a chain of 4.
constexpr std::array<std::array<std::uint16_t, 256>, 4> make_crc32c_slices() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 4; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 255];
  std::array<std::array<std::uint16_t, 256>, 4> low{};
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < 256; ++i) low[k][i] = static_cast<std::uint16_t>(t[k][i]);
  return low;
}
inline constexpr std::array<std::array<std::uint16_t, 256>, 4> kCrc32cSlices = make_crc32c_slices();

struct Crc32cHash {
  static constexpr std::uint32_t kWidth = 4;
  std::uint32_t range() const { return 65536; }
  std::uint32_t operator()(const std::uint8_t* p) const {
    return kCrc32cSlices[3][p[0]] ^ kCrc32cSlices[2][p[1]] ^ kCrc32cSlices[1][p[2]] ^ kCrc32cSlices[0][p[3]];
  }
};

}  // namespace brindlet
