// The gear table of a repository's content-defined chunker: 256 u64 values
// derived from the chunker subkey, so cut points differ between repositories
// and stay the same within one.
//
// Value i is the little-endian u64 at output bytes 8i .. 8i+7 of the BLAKE3
// extendable output (2048 bytes from offset 0), keyed with the chunker subkey,
// over the gear text of backup/crypto/format_constants.h.
#pragma once

#include <array>
#include <cstdint>

#include "backup/crypto/secret.h"

namespace backup::chunker {

struct Gear {
  std::array<std::uint64_t, 256> table{};

  // The spelling `Gear::new` of the design: `new` is a C++ keyword.
  static Gear make(const crypto::Key32& chunker_subkey);
};

}  // namespace backup::chunker
