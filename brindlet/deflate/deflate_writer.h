// Writing the block model back into DEFLATE bits (RFC 1951), bit for bit.
//
// Everything RFC 1951 leaves open comes from the block; the rest is fixed:
// padding bits are zero and length 258 is always symbol 285. Blocks are checked
// before anything of them is written, so a refused block leaves the output as it
// was (EncodeBlock with the reason).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/deflate/bit_writer.h"
#include "brindlet/deflate/deflate_token.h"

namespace brindlet {

// Codes (bit-reversed) and lengths of one Huffman block; symbols 287 and
// distances 30, 31 are never written, so they are not kept.
struct HuffmanWriter {
  std::array<std::uint16_t, 287> lit_len_codes{};
  std::array<std::uint8_t, 287> lit_len_lengths{};
  std::array<std::uint16_t, 30> dist_codes{};
  std::array<std::uint8_t, 30> dist_lengths{};

  static HuffmanWriter start_fixed_huffman_table();
  static HuffmanWriter from_lengths(const zub::Bytes& literal_lengths, const zub::Bytes& distance_lengths);
};

class DeflateWriter {
 public:
  // Writes one block; the bits of a non-final block stay in the accumulator and
  // the next block continues in the same byte. Refuses out-of-range values.
  Result<void> encode_block(const DeflateTokenBlock& block);

  // The tokens and the end-of-block code. False when a token or the end of
  // block has no code or a distance lies outside 1..32768: what was written is
  // then of no use.
  bool encode_huffman(const std::vector<DeflateToken>& tokens, const HuffmanWriter& huffman);

  // Moves every complete byte to the output; an incomplete one stays held.
  void flush_whole_bytes() { bits_.flush_whole_bytes(output_); }

  zub::Bytes& output() { return output_; }
  const zub::Bytes& output() const { return output_; }
  // Bits held that do not yet make a byte after flush_whole_bytes.
  std::uint32_t pending_bits() const { return bits_.bits(); }

 private:
  Result<void> refuse_tokens(const std::vector<DeflateToken>& tokens, const HuffmanWriter& huffman,
                             std::size_t output_size, const BitWriter& bits);

  zub::Bytes output_;
  BitWriter bits_;
};

}  // namespace brindlet
