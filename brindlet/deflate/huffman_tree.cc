/*
 * Turns DEFLATE code lengths into decoding trees and decodes symbols with them.
 * calculate_huffman_code_tree first checks that the lengths form a complete prefix code, then lays
 * out the node array level by level from the longest code and fills the 256-entry first-byte table
 * by walking each byte value from the root. decode_symbol resolves up to 8 bits through that table
 * and continues node by node, falling back to decode_symbol_slow when fewer than 8 bits are
 * buffered. HuffmanReader holds the literal/length and distance trees built this way.
 */
#include "brindlet/deflate/huffman_tree.h"

#include "brindlet/deflate/deflate_token.h"

namespace brindlet {

Result<HuffmanTree> calculate_huffman_code_tree(const std::uint8_t* lengths, std::size_t count) {
  auto invalid = [] { return err_exit_code(ExitCode::InvalidDeflate, "Invalid Huffman code lengths"); };
  if (count == 0) return invalid();
  std::array<std::int32_t, 16> per_length{};
  std::uint32_t max_len = 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (lengths[i] > 15) return invalid();
    if (lengths[i] == 0) continue;
    ++per_length[lengths[i]];
    max_len = std::max<std::uint32_t>(max_len, lengths[i]);
    ++used;
  }
  // complete prefix codes only: the model cannot rewrite anything else
  std::int64_t free_codes = 2 - per_length[1];
  for (int l = 2; l <= 14; ++l) {
    if (free_codes < 0) return invalid();
    free_codes = 2 * free_codes - per_length[l];
  }
  if (free_codes < 0 || per_length[15] != 2 * free_codes) return invalid();
  if (used > 32767) return invalid();

  HuffmanTree tree;
  // A complete code over used leaves has used - 1 internal nodes, and every node but the root is
  // one entry, so 2 * used - 2 entries.
  tree.nodes.reserve(2 * used - 2);
  // level by level from the longest code: leaves of the level in symbol order,
  // then one internal node per pair of the level below it
  std::size_t prev_start = 0, prev_count = 0;
  // Leaves of a level come before its internal nodes, so they take the lower positions and thus
  // the bit 0 side, as canonical codes give the shorter codes the smaller values, and leaves of
  // one length follow symbol order as canonical codes do.
  for (std::uint32_t l = max_len; l >= 1; --l) {
    const std::size_t start = tree.nodes.size();
    for (std::size_t s = 0; s < count; ++s) {
      if (lengths[s] == l) tree.nodes.push_back(static_cast<std::int16_t>(~static_cast<std::int32_t>(s)));
    }
    for (std::size_t j = 0; j + 1 < prev_count; j += 2) {
      tree.nodes.push_back(static_cast<std::int16_t>(prev_start + j));
    }
    prev_start = start;
    prev_count = tree.nodes.size() - start;
  }
  // a complete code ends with exactly two entries at depth 1: the root's children
  const std::int32_t root = static_cast<std::int32_t>(tree.nodes.size()) - 2;
  // Walks each byte value from the root, bit 0 of the byte first, stopping at a leaf or after 8
  // bits; the entry then holds ~symbol, or the pair where decoding continues.
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::int32_t idx = root;
    std::uint8_t walked = 0;
    std::int16_t entry = 0;
    while (true) {
      entry = tree.nodes[idx + ((v >> walked) & 1)];
      ++walked;
      if (entry < 0 || walked == 8) break;
      idx = entry;
    }
    tree.first_byte[v] = {walked, entry};
  }
  return tree;
}

Result<std::uint32_t> decode_symbol_slow(const HuffmanTree& tree, BitReader& br, InputCursor& in) {
  std::int32_t idx = static_cast<std::int32_t>(tree.nodes.size()) - 2;
  while (true) {
    const std::uint32_t bit = BRINDLET_TRY(br.read_bit(in));
    const std::int16_t entry = tree.nodes[idx + bit];
    if (entry < 0) return static_cast<std::uint32_t>(~static_cast<std::int32_t>(entry));
    idx = entry;
  }
}

Result<std::uint32_t> decode_symbol(const HuffmanTree& tree, BitReader& br, InputCursor& in) {
  // With fewer than 8 bits buffered the table cannot be indexed, so the walk starts at the root
  // bit by bit.
  if (br.bits() < 8) return decode_symbol_slow(tree, br, in);
  const HuffmanTree::Entry e = tree.first_byte[br.peek8()];
  // Only the bits the table walked are consumed; a code shorter than 8 bits leaves the rest in the
  // reader for the next symbol.
  br.take(e.bits);
  std::int16_t entry = e.value;
  while (entry >= 0) {
    const std::uint32_t bit = BRINDLET_TRY(br.read_bit(in));
    entry = tree.nodes[entry + bit];
  }
  return static_cast<std::uint32_t>(~static_cast<std::int32_t>(entry));
}

Result<HuffmanReader> HuffmanReader::create(const zub::Bytes& literal_lengths, const zub::Bytes& distance_lengths) {
  HuffmanReader r;
  // An error from either tree is returned as is, and no reader is built.
  r.lit_len = BRINDLET_TRY(calculate_huffman_code_tree(literal_lengths.data(), literal_lengths.size()));
  r.dist = BRINDLET_TRY(calculate_huffman_code_tree(distance_lengths.data(), distance_lengths.size()));
  return r;
}

Result<HuffmanReader> HuffmanReader::create_fixed() {
  zub::Bytes lit, dist;
  HuffmanOriginalEncoding::get_fixed_distance_lengths(lit, dist);
  return create(lit, dist);
}

}  // namespace brindlet
