// The gear table of a repository's chunker: 256 pseudo-random 64-bit values
// derived from the chunker subkey, so cut points are the same within one
// repository and differ between repositories. Owned by the opened repository
// and only read afterwards (any thread).
#pragma once

#include <array>
#include <cstdint>

#include "backup/crypto/secret.h"

namespace backup::chunker {

struct Gear {
  std::array<std::uint64_t, 256> values{};

  // BLAKE3 keyed with the chunker subkey over the fixed gear text; value i is
  // the little-endian u64 at byte 8·i of the first 2048 bytes of its output.
  static Gear make(const crypto::Key32& chunker_subkey);
};

}  // namespace backup::chunker
