// Huffman computations shared by the writer and the predictors: canonical codes
// from lengths, and lengths from frequencies the way zlib's deflate builds them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace brindlet {

// Canonical codes (RFC 1951 3.2.2), one per length entry, bit-reversed within
// their length so that writing them lowest bit first sends the top bit first;
// 0 for length 0. Lengths must be below 32.
std::vector<std::uint16_t> calc_huffman_codes(std::span<const std::uint8_t> lengths);

// Code lengths for frequencies f[0..n) with no length above limit: zlib's heap
// construction (ties by depth, then heap position) and its length limiting. One
// entry per symbol up to the highest with a frequency; fewer than two used
// symbols give length 1 to the used one and to symbol 0 (or to 0 and 1).
zub::Bytes calc_bit_lengths(std::span<const std::uint16_t> freqs, std::uint32_t limit);

}  // namespace brindlet
