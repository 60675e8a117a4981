// Content-defined chunking: FastCDC in its 2020 form (Xia et al., "The Design of
// Fast Content-Defined Chunking for Data Deduplication Based Storage Systems",
// IEEE TPDS 2020), normalisation level 1, minimum 16 KiB, average 64 KiB,
// maximum 256 KiB. A cut depends only on the bytes from the chunk's start, so a
// stream split piece by piece (holding back each piece's last chunk) gives the
// same chunks as the whole at once.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace pack {

inline constexpr std::uint64_t kChunkMin = 16'384;
inline constexpr std::uint64_t kChunkAvg = 65'536;
inline constexpr std::uint64_t kChunkMax = 262'144;

// The chunk boundaries of `data` as (offset, length) pairs covering it whole:
// none for no bytes, one chunk up to the minimum size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_chunks(zub::ByteView data);

// Length of the first chunk of `data`.
std::uint64_t cut_point(zub::ByteView data);

}  // namespace pack
