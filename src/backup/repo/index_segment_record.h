// The payload of an index segment object (before blob encoding and sealing):
// u32 LE entry count N, then N entries of 77 bytes:
//   0  32 blob id     32 1 kind     33 32 pack id
//   65 8  offset, u64 LE            73 4  length, u32 LE
#pragma once

#include <span>

#include "backup/repo/location.h"
#include "util/bytes.h"

namespace backup::repo {

inline constexpr std::size_t kIndexEntrySize = 77;

// Entries in the order given: exactly 4 + 77 * N bytes.
zub::Bytes encode_index_segment(std::span<const IndexEntry> entries);

}  // namespace backup::repo
