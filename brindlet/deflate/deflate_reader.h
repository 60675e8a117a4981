// Parsing DEFLATE blocks (RFC 1951) into the token model of deflate_token.h.
//
// Stricter than an inflater: whatever the model cannot rewrite bit for bit is
// refused (incomplete codes, length 258 as symbol 284, non-zero padding bits).
#pragma once

#include <cstdint>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/deflate/bit_reader.h"
#include "brindlet/deflate/deflate_token.h"
#include "brindlet/deflate/huffman_tree.h"
#include "brindlet/plain_text.h"

namespace brindlet {

// Decodes one Huffman block's symbols up to its end-of-block symbol, appending
// tokens and plain text. Before every symbol the piece's text (after the
// history) is checked against plain_text_limit: PlainTextLimit.
Result<void> decode_tokens(const HuffmanReader& reader, std::vector<DeflateToken>& tokens, PlainText& plain_text,
                           BitReader& br, InputCursor& in, std::uint64_t plain_text_limit);

class DeflateBlockReader {
 public:
  // Parses one block at the bit reader's position, appending its plain text.
  // Leaves the reader at the block boundary with the read-ahead given back; after
  // the final block the padding bits are checked and the position lies just past
  // the stream's last byte. On failure the caller rolls back to the last boundary.
  static Result<DeflateTokenBlock> read_block(BitReader& br, InputCursor& in, PlainText& plain_text,
                                              std::uint64_t plain_text_limit);
};

}  // namespace brindlet
