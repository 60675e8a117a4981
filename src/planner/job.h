// What travels between the block builder, the compression workers and the block
// writer of a pack run.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace pack {

// Block kinds: 0 text, 1 executable code, 2 other data, 3 high-entropy data,
// 4 inflated PNG image data.
inline constexpr std::uint8_t kKindText = 0, kKindExe = 1, kKindData = 2, kKindRaw = 3, kKindImage = 4;
inline constexpr int kKinds = 5;

// A sealed block on its way to a compression worker.
struct Job {
  zub::Bytes data;
  std::uint32_t seq = 0;  // order of sealing, which is the order of writing
  std::uint8_t kind = 0;
};

// A finished block on its way to the block writer: the stored bytes under
// `codec`, or the error that ended its compression.
struct Done {
  std::uint32_t seq = 0;
  std::uint8_t kind = 0;
  std::uint8_t codec = 0;
  std::uint64_t raw = 0;
  zub::Result<zub::Bytes> stored = zub::Bytes();
};

}  // namespace pack
