/*
 * Parses one DEFLATE block at a time into tokens and rebuilds the plain text that the tokens
 * describe. read_block reads the 3-bit header and picks a path. Stored bytes are copied from the
 * input after the bit reader is realigned. Fixed blocks use one shared reader. Dynamic blocks
 * first read their header into an encoding kept in the block, and then build their own reader.
 * decode_tokens appends each symbol's output to the text, so every distance is checked against all
 * text so far, history included.
 */
#include "brindlet/deflate/deflate_reader.h"

#include <cstring>

namespace brindlet {

namespace {

// A function-local static, so the fixed trees are built on the first fixed block and reused for
// every later one.
const HuffmanReader& fixed_reader() {
  // the fixed code never changes: build its trees once
  static const HuffmanReader r = std::move(HuffmanReader::create_fixed()).value();
  return r;
}

// Appends len bytes taken from dist bytes back, after the caller has checked dist against
// data.size(). A distance of 1 repeats the last byte, and a distance of at least len cannot
// overlap. Otherwise the loop reads bytes it has just written: dist 2 and len 5 after "ab" give
// "ababa".
void copy_reference(zub::Bytes& data, std::uint32_t len, std::uint32_t dist) {
  const std::size_t start = data.size();
  data.resize(start + len);
  std::uint8_t* p = data.data() + start;
  if (dist == 1) {
    std::memset(p, p[-1], len);
  } else if (dist >= len) {
    std::memcpy(p, p - dist, len);
  } else {
    for (std::uint32_t i = 0; i < len; ++i) p[i] = p[static_cast<std::ptrdiff_t>(i) - dist];
  }
}

// Each run symbol is kept as one entry (kind and count) instead of being expanded into lengths;
// get_literal_distance_lengths expands them later.
Result<HuffmanOriginalEncoding> read_dynamic_header(BitReader& br, InputCursor& in) {
  HuffmanOriginalEncoding enc;
  enc.num_literals = BRINDLET_TRY(br.read_bits(in, 5)) + 257;
  enc.num_dist = BRINDLET_TRY(br.read_bits(in, 5)) + 1;
  enc.num_code_lengths = BRINDLET_TRY(br.read_bits(in, 4)) + 4;
  enc.code_lengths.fill(0);
  for (std::uint32_t i = 0; i < enc.num_code_lengths; ++i) {
    enc.code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(BRINDLET_TRY(br.read_bits(in, 3)));
  }
  const HuffmanTree cl_tree = BRINDLET_TRY(calculate_huffman_code_tree(enc.code_lengths.data(), 19));
  const std::uint32_t total = enc.num_literals + enc.num_dist;
  std::uint32_t have = 0;
  // Runs are counted whole, so have can pass total: with total 258, two 138-zero runs bring it to
  // 276 and the loop stops.
  while (have < total) {
    const std::uint32_t sym = BRINDLET_TRY(decode_symbol(cl_tree, br, in));
    // Symbol 16 with 2 extra bits counts 3..6, symbol 17 with 3 bits counts 3..10, and symbol 18
    // with 7 bits counts 11..138.
    if (sym < 16) {
      enc.lengths.emplace_back(TreeCodeType::Code, static_cast<std::uint8_t>(sym));
      have += 1;
    } else if (sym == 16) {
      const std::uint32_t n = BRINDLET_TRY(br.read_bits(in, 2)) + 3;
      enc.lengths.emplace_back(TreeCodeType::Repeat, static_cast<std::uint8_t>(n));
      have += n;
    } else if (sym == 17) {
      const std::uint32_t n = BRINDLET_TRY(br.read_bits(in, 3)) + 3;
      enc.lengths.emplace_back(TreeCodeType::ZeroShort, static_cast<std::uint8_t>(n));
      have += n;
    } else if (sym == 18) {
      const std::uint32_t n = BRINDLET_TRY(br.read_bits(in, 7)) + 11;
      enc.lengths.emplace_back(TreeCodeType::ZeroLong, static_cast<std::uint8_t>(n));
      have += n;
    } else {
      return err_exit_code(ExitCode::InvalidDeflate, "Invalid code length");
    }
  }
  if (have != total) return err_exit_code(ExitCode::InvalidDeflate, "Code table should be same size as hdist + hlit");
  return enc;
}

}  // namespace

Result<void> decode_tokens(const HuffmanReader& reader, std::vector<DeflateToken>& tokens, PlainText& plain_text,
                           BitReader& br, InputCursor& in, std::uint64_t plain_text_limit) {
  zub::Bytes& data = plain_text.data;
  while (true) {
    // Tops up the buffer before every symbol, so most decodes and extra-bit reads are served from
    // bits already held.
    br.bulk_refill(in);
    // Only text after the history prefix counts. Because the check runs before each symbol,
    // including end-of-block, the last symbol's output is checked as well.
    if (data.size() - plain_text.prefix_length > plain_text_limit) {
      return err_exit_code(ExitCode::PlainTextLimit, "Plain text limit exceeded");
    }
    const std::uint32_t sym = BRINDLET_TRY(decode_symbol(reader.lit_len, br, in));
    if (sym < 256) {
      data.push_back(static_cast<std::uint8_t>(sym));
      tokens.push_back(DeflateToken::literal(static_cast<std::uint8_t>(sym)));
      continue;
    }
    if (sym == 256) return ok();
    const std::uint32_t c = sym - 257;
    // Symbols 286 and 287 (c 29 and 30) can have codes in the fixed table and in 288-length
    // dynamic tables, but they are refused here.
    if (c >= 29) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
    const std::uint32_t len = kLengthBase[c] + BRINDLET_TRY(br.read_bits(in, kLengthExtra[c]));
    // Only symbol 285 (c 28) may yield length 258. Symbol 284 with every extra bit set also sums
    // to 258 and is refused, so each length has only one accepted encoding.
    if (c != 28 && len == 258) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
    const std::uint32_t d = BRINDLET_TRY(decode_symbol(reader.dist, br, in));
    if (d >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
    const std::uint32_t dist = kDistBase[d] + BRINDLET_TRY(br.read_bits(in, kDistExtra[d]));
    // data includes the history prefix. With 4 history bytes and nothing decoded yet, distance 4
    // is accepted and 5 is refused.
    if (dist > data.size()) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance in reference");
    copy_reference(data, len, dist);
    tokens.push_back(DeflateToken::reference(DeflateTokenReference(len, dist)));
  }
}

Result<DeflateTokenBlock> DeflateBlockReader::read_block(BitReader& br, InputCursor& in, PlainText& plain_text,
                                                         std::uint64_t plain_text_limit) {
  DeflateTokenBlock block;
  block.last = BRINDLET_TRY(br.read_bits(in, 1)) != 0;
  const std::uint32_t type = BRINDLET_TRY(br.read_bits(in, 2));
  switch (type) {
    case 0: {
      block.kind = DeflateBlockKind::Stored;
      // Stored data starts on a byte boundary, so the bits left in the partly read byte are
      // dropped and must all be zero.
      if (br.take(br.bits() % 8) != 0) {
        return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found before uncompressed block");
      }
      br.give_back(in);
      // whole buffered bytes are returned above, so the header starts at in.pos
      if (in.data.size() - in.pos < 4) return err_exit_code(ExitCode::ShortRead, "failed to fill whole buffer");
      const std::uint16_t len = zub::load_le<std::uint16_t>(in.data.data() + in.pos);
      const std::uint16_t nlen = zub::load_le<std::uint16_t>(in.data.data() + in.pos + 2);
      if (static_cast<std::uint16_t>(~nlen) != len) return err_exit_code(ExitCode::InvalidDeflate, "Block length mismatch");
      // The check above guarantees four bytes remain, so this subtraction cannot wrap.
      if (in.data.size() - in.pos - 4 < len) {
        return err_exit_code(ExitCode::ShortRead, "failed to fill whole buffer");
      }
      in.pos += 4;
      block.uncompressed.assign(in.data.begin() + in.pos, in.data.begin() + in.pos + len);
      plain_text.data.insert(plain_text.data.end(), block.uncompressed.begin(), block.uncompressed.end());
      in.pos += len;
      break;
    }
    case 1: {
      block.kind = DeflateBlockKind::FixedHuffman;
      BRINDLET_TRY(decode_tokens(fixed_reader(), block.tokens, plain_text, br, in, plain_text_limit));
      break;
    }
    case 2: {
      block.kind = DeflateBlockKind::DynamicHuffman;
      block.huffman_encoding = BRINDLET_TRY(read_dynamic_header(br, in));
      zub::Bytes lit, dist;
      block.huffman_encoding.get_literal_distance_lengths(lit, dist);
      // Each dynamic block builds its own reader from the expanded lengths, and a length set the
      // reader cannot build from fails here.
      const HuffmanReader reader = BRINDLET_TRY(HuffmanReader::create(lit, dist));
      BRINDLET_TRY(decode_tokens(reader, block.tokens, plain_text, br, in, plain_text_limit));
      break;
    }
    default:
      return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
  }
  // After this, in.pos counts the byte in which the next block starts, and the bits held are only
  // the unread ones in that byte.
  br.give_back(in);
  if (block.last) {
    // After the final block, every leftover bit of the last byte must be zero.
    if (br.take(br.bits()) != 0) {
      return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found at end of stream");
    }
  }
  return block;
}

}  // namespace brindlet
