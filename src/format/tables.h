// The two tables of an archive index: stored blocks and the chunks cut from them.
#pragma once

#include <array>
#include <cstdint>

namespace format {

using Digest = std::array<std::uint8_t, 32>;

// Limits a reader enforces on every block record.
inline constexpr std::uint64_t kMaxBlockRaw = 1ull << 30;     // 1 GiB decoded
inline constexpr std::uint64_t kMaxBlockStored = 1ull << 31;  // 2 GiB in the file

// One stored block.
struct BlockInfo {
  std::uint64_t raw = 0;     // decoded length
  std::uint64_t stored = 0;  // length of its bytes in the archive file
  std::uint64_t offset = 0;  // position of its bytes in the archive file
  std::uint8_t kind = 0;     // block kind as the writer chose it (0 to 4), taken as it is
  std::uint8_t codec = 0;    // codec id 0 to 3
  bool operator==(const BlockInfo&) const = default;
};

// Recipe bits of a chunk: bits 0-1 the byte layout of tensor data, bit 2 an exact
// XOR delta against `base`. Values above 7 are invalid.
inline constexpr std::uint8_t kRecipeDelta = 4;
inline constexpr std::uint8_t kMaxRecipe = 7;
// Element width of a recipe's layout (bits 0 and 1): 1, 2, 2 or 4 bytes.
inline constexpr std::uint32_t recipe_width(std::uint8_t recipe) {
  constexpr std::uint32_t widths[4] = {1, 2, 2, 4};
  return widths[recipe & 3];
}

// One chunk: a byte range of a decoded block.
struct ChunkRef {
  Digest digest{};            // BLAKE3 of the chunk (16 bytes kept in v3/v4, none before)
  std::uint32_t block = 0;    // index into the blocks
  std::uint32_t offset = 0;   // start inside the decoded block
  std::uint32_t length = 0;
  std::uint8_t recipe = 0;
  std::uint32_t base = 0;     // base chunk of an XOR delta, else 0
  bool operator==(const ChunkRef&) const = default;
};

}  // namespace format
