// Huffman tables of one DHT table, in the two forms ostrel needs: the encoder-side
// code table (HuffCodes) that the JPEG writer emits codes from, and the decoding
// tree with its 8-bit look-up table (HuffTree) that the scan reader walks. Both are
// built with the checks that refuse tables the rebuild could not reproduce.
#pragma once

#include <array>
#include <cstdint>

#include "ostrel/ostrel_error.h"
#include "util/bytes.h"

namespace ostrel {

struct HuffCodes {
  // Code and length by symbol; length 0 = the symbol has no code.
  std::array<std::uint16_t, 256> symbol_codes{};
  std::array<std::uint16_t, 256> symbol_lengths{};
  // By symbol t (run << 4 | value size s): everything a unit of code and value
  // bits needs in one entry. The value bits are ORed in (positive) or XORed into
  // shifted_code | value_mask (negative, ones' complement).
  struct Unit {
    std::uint32_t shifted_code;  // code << s
    std::uint16_t value_mask;    // 2^s - 1
    std::uint8_t length;         // code length + s
  };
  std::array<Unit, 256> units{};
  // 2^(k+1) - 1 for the largest k in 0..14 whose EOBk symbol (k * 16) has a code; 0 if none.
  std::uint16_t longest_eob_run = 0;

  // From one table's bytes after its class/id byte: 16 counts, then the symbols
  // (T.81 Annex C code assignment). Bytes past the table are ignored.
  static Result<HuffCodes> construct_from_segment(zub::ByteView table);
};

struct HuffTree {
  // Children for bit 0 and bit 1: below 256 an internal node, 256 + symbol a leaf,
  // kNoCode where no code continues. Node 0 is the root.
  static constexpr std::uint16_t kNoCode = 0xFFFF;
  std::array<std::array<std::uint16_t, 2>, 256> nodes{};
  // By the next 8 bits (most significant first): the symbol and its code length,
  // or length kLongCode when the code is longer than 8 bits or does not exist.
  static constexpr std::uint8_t kLongCode = 255;
  struct Peek {
    std::uint8_t symbol;
    std::uint8_t length;
  };
  std::array<Peek, 256> peek{};

  // With `tolerate` set, codes that run out of room are skipped instead of refused.
  static Result<HuffTree> construct_hufftree(const HuffCodes& codes, bool tolerate);
};

}  // namespace ostrel
