// Prediction of a dynamic block's Huffman header from the block's symbol counts:
// the lengths a zlib-like compressor would have built, run-length coded as zlib
// codes them; corrections record the differences (analysis) or apply them
// (re-creation). Both sides make the same predictions in the same order.
#pragma once

#include <array>
#include <cstdint>

#include "brindlet/brindlet_error.h"
#include "brindlet/cabac_codec.h"
#include "brindlet/deflate/deflate_token.h"

namespace brindlet {

// Symbol counts of one Huffman block: end-of-block counts 1 from the start.
struct SymbolCounts {
  std::array<std::uint16_t, 286> literal{};
  std::array<std::uint16_t, 30> distance{};
  SymbolCounts() { literal[256] = 1; }
  void count(const DeflateToken& t);
};

// Records the corrections of a block's header.
Result<void> predict_tree(const HuffmanOriginalEncoding& actual, const SymbolCounts& counts, PredictionEncoder& enc);

// Rebuilds a block's header; damaged corrections give an error, never a read
// outside the tables.
Result<HuffmanOriginalEncoding> recreate_tree(const SymbolCounts& counts, PredictionDecoderCabac& dec);

}  // namespace brindlet
