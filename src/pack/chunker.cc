#include "pack/chunker.h"

#include <algorithm>
#include <array>

namespace pack {
namespace {

// The 2020 paper's masks: MASKS[b] has b bits set, spread over the upper bits
// of the hash so that a cut depends on a window of about 48 bytes.
constexpr std::uint64_t kMaskS = 0x0000d90703537000ull;  // 17 bits: harder before the average size
constexpr std::uint64_t kMaskL = 0x0000d90f03530000ull;  // 15 bits: easier after it
constexpr std::uint64_t kMaskSLs = kMaskS << 1;
constexpr std::uint64_t kMaskLLs = kMaskL << 1;

// Gear table: 256 pseudo-random 64-bit values. The published table could not be
// obtained in this build environment; these values come from splitmix64 seeded
// with 0 and are fixed for good, since deduplication across appends needs every
// build to cut alike. Chunk boundaries are stored in the index, so readers never
// depend on this table.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0;
  for (auto& v : t) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return t;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

constexpr std::array<std::uint64_t, 256> make_gear_ls() {
  std::array<std::uint64_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = kGear[i] << 1;
  return t;
}
constexpr std::array<std::uint64_t, 256> kGearLs = make_gear_ls();

}  // namespace

std::uint64_t cut_point(zub::ByteView data) {
  const std::uint64_t remaining = std::min<std::uint64_t>(data.size(), kChunkMax);
  if (remaining <= kChunkMin) return remaining;
  const std::uint64_t center = std::min(kChunkAvg, remaining);
  // Two bytes per step ("rolling two bytes each time"), with the pre-shifted table
  // for the even byte.
  std::uint64_t index = kChunkMin / 2;
  std::uint64_t hash = 0;
  while (index < center / 2) {
    const std::uint64_t a = index * 2;
    hash = (hash << 2) + kGearLs[data[a]];
    if ((hash & kMaskSLs) == 0) return a;
    hash += kGear[data[a + 1]];
    if ((hash & kMaskS) == 0) return a + 1;
    ++index;
  }
  while (index < remaining / 2) {
    const std::uint64_t a = index * 2;
    hash = (hash << 2) + kGearLs[data[a]];
    if ((hash & kMaskLLs) == 0) return a;
    hash += kGear[data[a + 1]];
    if ((hash & kMaskL) == 0) return a + 1;
    ++index;
  }
  return remaining;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_chunks(zub::ByteView data) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    const std::uint64_t len = cut_point(data.subspan(offset));
    out.emplace_back(offset, len);
    offset += len;
  }
  return out;
}

}  // namespace pack
