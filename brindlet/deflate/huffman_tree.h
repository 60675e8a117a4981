// Decoding trees of canonical Huffman codes (RFC 1951 3.2.2).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/deflate/bit_reader.h"

namespace brindlet {

// Node array: a negative entry is a leaf holding ~symbol, a non-negative one the
// index of a child pair (bit 0 child first). The root's pair is the last two
// entries. The first-byte table decodes codes of up to 8 bits in one lookup and
// gives the node where longer ones continue.
struct HuffmanTree {
  std::vector<std::int16_t> nodes;
  struct Entry {
    std::uint8_t bits;
    std::int16_t value;
  };
  std::array<Entry, 256> first_byte{};
};

// A tree from code lengths; InvalidDeflate "Invalid Huffman code lengths" unless
// they form a complete prefix code (so a single code, or none, is refused).
Result<HuffmanTree> calculate_huffman_code_tree(const std::uint8_t* lengths, std::size_t count);

// One symbol decoded bit by bit from the root.
Result<std::uint32_t> decode_symbol_slow(const HuffmanTree& tree, BitReader& br, InputCursor& in);
// One symbol, through the first-byte table when 8 bits are held.
Result<std::uint32_t> decode_symbol(const HuffmanTree& tree, BitReader& br, InputCursor& in);

// The literal/length and distance trees of one Huffman block.
struct HuffmanReader {
  HuffmanTree lit_len;
  HuffmanTree dist;
  static Result<HuffmanReader> create_fixed();
  static Result<HuffmanReader> create(const zub::Bytes& literal_lengths, const zub::Bytes& distance_lengths);
};

}  // namespace brindlet
