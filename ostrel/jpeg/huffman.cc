/*
 * Builds the two table forms from one DHT table. construct_from_segment assigns canonical codes by
 * length. construct_hufftree turns those codes into a node array plus an 8-bit peek table, so a
 * table goes through HuffCodes before it gets a tree.
 */
#include "ostrel/jpeg/huffman.h"

namespace ostrel {

Result<HuffCodes> HuffCodes::construct_from_segment(zub::ByteView table) {
  HuffCodes h;
  if (table.size() < 16) return err_exit_code(ExitCode::UnsupportedJpeg, "SOF too small");
  std::uint32_t code = 0;
  std::size_t symbol_index = 0;
  for (unsigned length = 1; length <= 16; ++length) {
    const unsigned count = table[length - 1];
    for (unsigned n = 0; n < count; ++n) {
      if (16 + symbol_index >= table.size()) return err_exit_code(ExitCode::UnsupportedJpeg, "SOF too small");
      // A code that no longer fits in `length` bits means the counts ask for more codes than that
      // length can hold, for example three codes of length 1.
      if ((code >> length) != 0) {
        return err_exit_code(ExitCode::UnsupportedJpeg,
                             "invalid huffman code layout, too many codes for a given length");
      }
      const std::uint8_t symbol = table[16 + symbol_index];
      h.symbol_lengths[symbol] = static_cast<std::uint16_t>(length);
      h.symbol_codes[symbol] = static_cast<std::uint16_t>(code);
      // An all-ones 16-bit code is refused even though it fits in 16 bits.
      if (code == 0xFFFF) return err_exit_code(ExitCode::UnsupportedJpeg, "huffman code too large");
      ++symbol_index;
      ++code;
    }
    code <<= 1;
  }
  for (unsigned t = 0; t < 256; ++t) {
    const unsigned s = t & 15;
    // Units exist for every t. For a symbol without a code, length is just s and shifted_code is
    // 0.
    h.units[t] = HuffCodes::Unit{static_cast<std::uint32_t>(h.symbol_codes[t]) << s,
                                 static_cast<std::uint16_t>((1u << s) - 1),
                                 static_cast<std::uint8_t>(h.symbol_lengths[t] + s)};
  }
  for (int k = 14; k >= 0; --k) {
    if (h.symbol_lengths[static_cast<unsigned>(k) * 16] != 0) {
      h.longest_eob_run = static_cast<std::uint16_t>((1u << (k + 1)) - 1);
      break;
    }
  }
  return h;
}

Result<HuffTree> HuffTree::construct_hufftree(const HuffCodes& codes, bool tolerate) {
  HuffTree tree;
  // 0 marks an unset child while building: the root is never anyone's child.
  unsigned next_free = 1;
  for (unsigned symbol = 0; symbol < 256; ++symbol) {
    const unsigned length = codes.symbol_lengths[symbol];
    if (length == 0) continue;
    const unsigned code = codes.symbol_codes[symbol];
    unsigned node = 0;
    bool out_of_space = false;
    // Walks the bits above the last one, most significant first, adding internal nodes; the last
    // bit then picks the leaf slot. A leaf met on the way means a shorter code is a prefix of this
    // one.
    for (unsigned i = length - 1; i >= 1; --i) {
      const unsigned bit = (code >> i) & 1;
      unsigned child = tree.nodes[node][bit];
      if (child == 0) {
        if (next_free >= 256) {
          out_of_space = true;
          break;
        }
        child = next_free++;
        tree.nodes[node][bit] = static_cast<std::uint16_t>(child);
      } else if (child >= 256) {
        out_of_space = true;
        break;
      }
      node = child;
    }
    if (out_of_space) {
      if (tolerate) continue;
      return err_exit_code(ExitCode::UnsupportedJpeg, "Huffman table out of space");
    }
    tree.nodes[node][code & 1] = static_cast<std::uint16_t>(256 + symbol);
  }
  for (auto& n : tree.nodes) {
    for (auto& child : n) {
      if (child == 0) child = kNoCode;
    }
  }
  for (unsigned value = 0; value < 256; ++value) {
    unsigned node = 0;
    // Entries whose path ends in kNoCode also get kLongCode, so decode_symbol reports them from
    // its tree walk.
    Peek entry{0, kLongCode};
    for (unsigned n = 1; n <= 8; ++n) {
      const unsigned child = tree.nodes[node][(value >> (8 - n)) & 1];
      if (child == kNoCode) break;
      if (child >= 256) {
        entry = Peek{static_cast<std::uint8_t>(child - 256), static_cast<std::uint8_t>(n)};
        break;
      }
      node = child;
    }
    tree.peek[value] = entry;
  }
  return tree;
}

}  // namespace ostrel
