// The model of a parsed DEFLATE stream (RFC 1951): blocks of stored bytes or of
// tokens, and for dynamic blocks the Huffman header exactly as it was written.
// Reading (deflate_reader.h) and writing (deflate_writer.h) are exact inverses
// over this model.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace brindlet {

// A back-reference: length 3..258, distance 1..32768. Length 258 always stands
// for symbol 285 (the reader refuses the other spelling, 284 with extra 31).
struct DeflateTokenReference {
  std::uint8_t len_minus_3 = 0;
  std::uint16_t dist = 0;

  DeflateTokenReference() = default;
  DeflateTokenReference(std::uint32_t len, std::uint32_t distance)
      : len_minus_3(static_cast<std::uint8_t>(len - 3)), dist(static_cast<std::uint16_t>(distance)) {}
  std::uint32_t len() const { return len_minus_3 + 3u; }
  bool operator==(const DeflateTokenReference&) const = default;
  // "DeflateTokenReference { len: 10, dist: 5 }"
  std::string debug() const;
};

// A literal byte or a reference.
class DeflateToken {
 public:
  static DeflateToken literal(std::uint8_t b) { return DeflateToken(false, b, 0); }
  static DeflateToken reference(DeflateTokenReference r) { return DeflateToken(true, r.len_minus_3, r.dist); }

  bool is_literal() const { return !is_ref_; }
  std::uint8_t literal_byte() const { return byte_; }
  DeflateTokenReference ref() const {
    DeflateTokenReference r;
    r.len_minus_3 = byte_;
    r.dist = dist_;
    return r;
  }
  bool operator==(const DeflateToken&) const = default;

 private:
  DeflateToken(bool is_ref, std::uint8_t b, std::uint16_t d) : is_ref_(is_ref), byte_(b), dist_(d) {}
  bool is_ref_;
  std::uint8_t byte_;  // the literal, or length minus 3
  std::uint16_t dist_;
};

// Code-length symbols of a dynamic header; the value is the symbol.
enum class TreeCodeType : std::uint8_t { Code = 0, Repeat = 16, ZeroShort = 17, ZeroLong = 18 };

// The order in which code-length code lengths are transmitted (RFC 1951 3.2.7).
inline constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// A dynamic block's header as it stood in the stream.
struct HuffmanOriginalEncoding {
  // The run-length coded code lengths in stream order: (Code, length 0..15),
  // (Repeat, 3..6), (ZeroShort, 3..10) or (ZeroLong, 11..138).
  std::vector<std::pair<TreeCodeType, std::uint8_t>> lengths;
  std::uint32_t num_literals = 257;   // HLIT + 257
  std::uint32_t num_dist = 1;         // HDIST + 1
  std::uint32_t num_code_lengths = 4; // HCLEN + 4
  // Indexed by code-length symbol 0..18, each 0..7; entries not transmitted are 0.
  std::array<std::uint8_t, 19> code_lengths{};

  bool operator==(const HuffmanOriginalEncoding&) const = default;

  // Expands `lengths`: the first num_literals values are literal/length code
  // lengths, the rest distance code lengths. Repeat copies the last explicit Code
  // length (0 before any), not a zero run.
  void get_literal_distance_lengths(zub::Bytes& literal_lengths, zub::Bytes& distance_lengths) const;

  // The fixed code: 288 literal/length lengths and 32 distance lengths of 5.
  static void get_fixed_distance_lengths(zub::Bytes& literal_lengths, zub::Bytes& distance_lengths);
};

enum class DeflateBlockKind : std::uint8_t { Stored, FixedHuffman, DynamicHuffman };

// One block. Padding bits are not kept: they must be zero.
struct DeflateTokenBlock {
  bool last = false;
  DeflateBlockKind kind = DeflateBlockKind::Stored;
  zub::Bytes uncompressed;            // Stored: the LEN bytes
  std::vector<DeflateToken> tokens;   // Huffman kinds, without end-of-block
  HuffmanOriginalEncoding huffman_encoding;  // DynamicHuffman only

  bool operator==(const DeflateTokenBlock&) const = default;
};

// RFC 1951 3.2.5 tables.
inline constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                              15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct CodeTables {
  std::array<std::uint8_t, 256> length{};  // by length - 3
  std::array<std::uint8_t, 512> dist{};    // by dist - 1 below 256, then 256 + ((dist - 1) >> 7)
};
constexpr CodeTables make_code_tables() {
  CodeTables t;
  for (std::uint32_t c = 0; c < 28; ++c) {
    for (std::uint32_t l = kLengthBase[c]; l < kLengthBase[c] + (1u << kLengthExtra[c]) && l < 258; ++l)
      t.length[l - 3] = static_cast<std::uint8_t>(c);
  }
  t.length[255] = 28;
  for (std::uint32_t c = 0; c < 30; ++c) {
    for (std::uint32_t d = kDistBase[c]; d < kDistBase[c] + (1u << kDistExtra[c]); ++d) {
      if (d <= 256) t.dist[d - 1] = static_cast<std::uint8_t>(c);
      else t.dist[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(c);
    }
  }
  return t;
}
inline constexpr CodeTables kCodeTables = make_code_tables();

// Length code index 0..28 (symbol minus 257) of a length 3..258; 258 is always 28.
inline std::uint32_t length_code(std::uint32_t len) { return kCodeTables.length[(len - 3) & 255]; }
// Distance code 0..29 of a distance 1..32768.
inline std::uint32_t distance_code(std::uint32_t dist) {
  const std::uint32_t d = dist - 1;
  return d < 256 ? kCodeTables.dist[d] : kCodeTables.dist[256 + ((d >> 7) & 255)];
}

}  // namespace brindlet
