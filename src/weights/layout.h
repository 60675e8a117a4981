// Byte-plane layouts of model-weight pieces.
//
// A piece of one tensor's raw data, n elements of w bytes (element i at bytes
// w*i to w*i + w - 1), is rearranged into planes of n bytes, plane k at bytes
// k*n to (k + 1)*n - 1, so that the slowly varying bytes of neighbouring numbers
// sit next to each other. The output always has the input's length.
//
//   layout 0  any w  the bytes unchanged
//   layout 1  w = 2  plane 0: bits 7-14 of the little-endian u16 (a bfloat16's
//                    exponent); plane 1: sign bit and the 7 mantissa bits,
//                    (high & 0x80) | (low & 0x7F)
//   layout 2  w = 2  plane 0: low bytes; plane 1: high bytes
//   layout 3  w = 4  plane k: byte k of every element
//
// Any layout byte above 3 acts as 2. The layout code comes from the archive's
// chunk recipe (bits 0-1), so readers only ever see 0 to 3.
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace weights {

// The planes of `piece`. For a layout other than 0 the length must be a multiple
// of the element width, else invalid input "misaligned weight piece" (a caller's
// mistake: the pack pipeline passes only whole elements).
zub::Result<zub::Bytes> encode(zub::ByteView piece, std::uint8_t layout);

// The exact inverse of encode. A stored chunk whose length is not a multiple of
// the element width fails with invalid data "misaligned weight chunk".
zub::Result<zub::Bytes> decode(zub::ByteView planes, std::uint8_t layout);

}  // namespace weights
