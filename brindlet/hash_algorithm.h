// The hash functions of the emulated match finders. Each reads `kWidth` bytes at
// a position; values stay below 65,536.
#pragma once

#include <array>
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
  std::uint32_t operator()(const std::uint8_t* p) const {
    const std::uint32_t s = shift % 16;
    return ((((static_cast<std::uint32_t>(p[0]) << s) ^ p[1]) << s) ^ p[2]) & mask;
  }
};

// The same with the two common settings built in.
template <std::uint32_t kShift, std::uint32_t kMask>
struct ZlibRotatingHashFixed {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t operator()(const std::uint8_t* p) const {
    return ((((static_cast<std::uint32_t>(p[0]) << kShift) ^ p[1]) << kShift) ^ p[2]) & kMask;
  }
};

struct MiniZHash {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t operator()(const std::uint8_t* p) const { return (p[0] | ((p[1] & 15u) << 8)) ^ (p[2] >> 1); }
};

struct LibdeflateHash4Fast {
  static constexpr std::uint32_t kWidth = 4;
  std::uint32_t operator()(const std::uint8_t* p) const { return (load_u32_le(p) * 0x1E35A7BDu) >> 16; }
};

// The head-only 3-byte table of libdeflate's chained match finder; 15 bits.
struct LibdeflateHash3 {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t operator()(const std::uint8_t* p) const {
    const std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return (v * 0x1E35A7BDu) >> 17;
  }
};

struct ZlibNGHash {
  static constexpr std::uint32_t kWidth = 4;
  std::uint32_t operator()(const std::uint8_t* p) const { return (load_u32_le(p) * 0x9E3779B1u) >> 16; }
};

// 768 values below 32768, three sub-tables of 256 (one per byte position).
const std::array<std::uint16_t, 768>& RANDOM_VECTOR();

struct RandomVectorHash {
  static constexpr std::uint32_t kWidth = 3;
  std::uint32_t operator()(const std::uint8_t* p) const {
    const auto& t = RANDOM_VECTOR();
    return t[p[0]] ^ t[256 + p[1]] ^ t[512 + p[2]];
  }
};

// CRC-32C (reflected 0x82F63B78) byte table.
const std::array<std::uint32_t, 256>& CRC32C_TABLE();

struct Crc32cHash {
  static constexpr std::uint32_t kWidth = 4;
  std::uint32_t operator()(const std::uint8_t* p) const {
    const auto& t = CRC32C_TABLE();
    std::uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c = t[(c ^ p[i]) & 255] ^ (c >> 8);
    return c & 0xFFFF;
  }
};

}  // namespace brindlet
