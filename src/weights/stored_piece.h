// What to store for one new piece of a model tensor.
//
// Model-family packing cuts every tensor into pieces of kPieceLength bytes and
// stores each new piece as it is, as byte planes (weights/layout.h), or as the
// exact XOR with the piece at the same place of the same tensor in an earlier
// model file of the run (optionally as planes too), whichever zstd at level 3
// compresses smallest, with a margin for the bytes a recipe or a delta base costs.
// Pure computation: the caller reads and verifies the base bytes, and records the
// base chunk's id when the recipe has the XOR bit.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace weights {

// Length of the pieces a tensor is cut into (the last one may be shorter).
inline constexpr std::uint64_t kPieceLength = 262144;

// Chunk recipe bit: the stored bytes are the XOR with the base chunk.
inline constexpr std::uint8_t kXorRecipe = 4;

struct StoredPiece {
  zub::Bytes bytes;         // what goes into the chunk; the piece's length
  std::uint8_t recipe = 0;  // bits 0-1 the layout of `bytes`, bit 2 kXorRecipe
};

// Chooses among the plain piece, its planes in `layout` (when not 0), and, given
// the bytes of a base of the same length, the XOR delta and the delta's planes.
// Fails with zstd's error text when compression fails, and with invalid input
// when the base's length differs, the layout is above 3 or the piece does not
// hold whole elements.
zub::Result<StoredPiece> choose_stored(zub::ByteView piece, std::uint8_t layout,
                                       std::optional<zub::ByteView> base);

}  // namespace weights
