/*
 * Encodes the block model into DEFLATE bits and refuses any block it cannot write as given. Stored
 * lengths and dynamic headers are checked before a bit is written. Tokens are checked while they
 * are written, in encode_huffman; on failure refuse_tokens restores the output size and the
 * BitWriter copy saved before the block header, then asks check_tokens for the reason.
 * HuffmanWriter turns code lengths into codes per block, and the fixed table is built only once.
 * Only a final block is padded to a byte; a non-final one leaves its last bits held for the next
 * block.
 */
#include "brindlet/deflate/deflate_writer.h"

#include <fmt/format.h>

#include "brindlet/deflate/huffman_calc.h"

namespace brindlet {

namespace {

// Every refusal carries ExitCode::EncodeBlock, with the caller's source location by default.
BrindletError refuse(std::string message, SourceLocation loc = SourceLocation::current()) {
  return err_exit_code(ExitCode::EncodeBlock, std::move(message), loc);
}

// The writer does not trust its input: a prediction rebuilt from damaged
// corrections may hold any value, and nothing of a bad block may be written.
Result<void> check_tokens(const std::vector<DeflateToken>& tokens, const HuffmanWriter& h) {
  // Every Huffman block ends with symbol 256, so without a code for it the block cannot be
  // written, whatever the tokens.
  if (h.lit_len_lengths[256] == 0) return refuse("end-of-block symbol has no code");
  for (const DeflateToken& t : tokens) {
    if (t.is_literal()) {
      if (h.lit_len_lengths[t.literal_byte()] == 0) {
        return refuse(fmt::format("literal {} has no code", t.literal_byte()));
      }
      continue;
    }
    const DeflateTokenReference r = t.ref();
    // The same range as the test in encode_huffman, so a block refused there gets a specific
    // message here.
    if (r.dist < 1 || r.dist > 32768) return refuse(fmt::format("invalid distance {}", r.dist));
    const std::uint32_t lc = length_code(r.len());
    // Length symbols start at 257: length 10 has code index 7, so symbol 264.
    if (h.lit_len_lengths[257 + lc] == 0) return refuse(fmt::format("length symbol {} has no code", 257 + lc));
    const std::uint32_t dc = distance_code(r.dist);
    if (h.dist_lengths[dc] == 0) return refuse(fmt::format("distance symbol {} has no code", dc));
  }
  return ok();
}

Result<void> check_dynamic_header(const HuffmanOriginalEncoding& enc) {
  if (enc.num_literals < 257 || enc.num_literals > 288) {
    return refuse(fmt::format("literal/length code count {} outside 257..288", enc.num_literals));
  }
  if (enc.num_dist < 1 || enc.num_dist > 32) {
    return refuse(fmt::format("distance code count {} outside 1..32", enc.num_dist));
  }
  if (enc.num_code_lengths < 4 || enc.num_code_lengths > 19) {
    return refuse(fmt::format("code length code count {} outside 4..19", enc.num_code_lengths));
  }
  // Each code length code length travels in 3 bits, hence at most 7. Positions at or past
  // num_code_lengths in transmission order are not sent and read back as 0: with 4 transmitted,
  // only symbols 16, 17, 18 and 0 may be nonzero.
  for (std::uint32_t i = 0; i < 19; ++i) {
    if (enc.code_lengths[i] > 7) return refuse(fmt::format("code length code length {} above 7", enc.code_lengths[i]));
    if (i >= enc.num_code_lengths && enc.code_lengths[kCodeLengthOrder[i]] != 0) {
      return refuse("code length code length beyond the transmitted count");
    }
  }
  // The number of code lengths the entries expand to; it must equal num_literals + num_dist, the
  // count the header announces.
  std::uint32_t total = 0;
  for (const auto& [type, value] : enc.lengths) {
    std::uint32_t symbol = 0;
    switch (type) {
      case TreeCodeType::Code:
        if (value > 15) return refuse(fmt::format("code length {} above 15", value));
        symbol = value;
        total += 1;
        break;
      case TreeCodeType::Repeat:
        if (value < 3 || value > 6) return refuse(fmt::format("repeat count {} outside 3..6", value));
        symbol = 16;
        total += value;
        break;
      case TreeCodeType::ZeroShort:
        if (value < 3 || value > 10) return refuse(fmt::format("zero run {} outside 3..10", value));
        symbol = 17;
        total += value;
        break;
      case TreeCodeType::ZeroLong:
        if (value < 11 || value > 138) return refuse(fmt::format("zero run {} outside 11..138", value));
        symbol = 18;
        total += value;
        break;
      // Catches a TreeCodeType outside the four named values before it reaches the writing switch
      // in encode_block.
      default:
        return refuse("invalid code length kind");
    }
    // A symbol used by the entries needs a code of its own in the code-length code.
    if (enc.code_lengths[symbol] == 0) return refuse(fmt::format("code length symbol {} has no code", symbol));
  }
  if (total != enc.num_literals + enc.num_dist) {
    return refuse(fmt::format("code lengths cover {} codes, header says {}", total, enc.num_literals + enc.num_dist));
  }
  return ok();
}

}  // namespace

HuffmanWriter HuffmanWriter::from_lengths(const zub::Bytes& literal_lengths, const zub::Bytes& distance_lengths) {
  HuffmanWriter h;
  const std::vector<std::uint16_t> lc = calc_huffman_codes(literal_lengths);
  const std::vector<std::uint16_t> dc = calc_huffman_codes(distance_lengths);
  // Copying stops at the smaller of the computed codes and the array, so the fixed code's symbol
  // 287 and distances 30 and 31 are dropped; entries not copied stay 0 and count as having no
  // code.
  for (std::size_t i = 0; i < lc.size() && i < h.lit_len_codes.size(); ++i) {
    h.lit_len_codes[i] = lc[i];
    h.lit_len_lengths[i] = literal_lengths[i];
  }
  for (std::size_t i = 0; i < dc.size() && i < h.dist_codes.size(); ++i) {
    h.dist_codes[i] = dc[i];
    h.dist_lengths[i] = distance_lengths[i];
  }
  return h;
}

HuffmanWriter HuffmanWriter::start_fixed_huffman_table() {
  // Built on the first call (C++ function-local static initialisation is thread-safe) and copied
  // out on every call.
  static const HuffmanWriter fixed = [] {
    zub::Bytes lit, dist;
    HuffmanOriginalEncoding::get_fixed_distance_lengths(lit, dist);
    return from_lengths(lit, dist);
  }();
  return fixed;
}

bool DeflateWriter::encode_huffman(const std::vector<DeflateToken>& tokens, const HuffmanWriter& h) {
  // a token takes at most 15 + 5 + 15 + 13 bits: 8 bytes each is room enough
  const std::size_t start = output_.size();
  // Grows the buffer to the worst case before writing, so the burst never needs more room; the
  // last 8 bytes cover the end-of-block code and the bits already held.
  output_.resize(start + 8 * tokens.size() + 8);
  BitWriter::Burst out(bits_, output_.data() + start);
  // the checks of check_tokens, gathered without a branch as the codes go out
  bool bad = false;
  for (const DeflateToken& t : tokens) {
    if (t.is_literal()) {
      const std::uint8_t b = t.literal_byte();
      // A zero length writes nothing for the token; the flag makes the caller take the whole block
      // back.
      bad |= h.lit_len_lengths[b] == 0;
      out.write(h.lit_len_codes[b], h.lit_len_lengths[b]);
      continue;
    }
    const DeflateTokenReference r = t.ref();
    const std::uint32_t len = r.len();
    const std::uint32_t lc = length_code(len);
    bad |= h.lit_len_lengths[257 + lc] == 0;
    out.write(h.lit_len_codes[257 + lc], h.lit_len_lengths[257 + lc]);
    // Extra bits hold the offset from the code's base: length 14 has index 9, base 13, so 1 goes
    // out in 1 bit.
    if (kLengthExtra[lc] != 0) out.write(len - kLengthBase[lc], kLengthExtra[lc]);
    const std::uint32_t dc = distance_code(r.dist);
    // Unsigned wrap turns distance 0 into 4294967295, so one comparison covers both ends of
    // 1..32768.
    bad |= (h.dist_lengths[dc] == 0) | (r.dist - 1u >= 32768u);
    out.write(h.dist_codes[dc], h.dist_lengths[dc]);
    if (kDistExtra[dc] != 0) out.write(r.dist - kDistBase[dc], kDistExtra[dc]);
  }
  bad |= h.lit_len_lengths[256] == 0;
  out.write(h.lit_len_codes[256], h.lit_len_lengths[256]);
  // Cuts the buffer back to the end the burst reports.
  output_.resize(static_cast<std::size_t>(out.finish() - output_.data()));
  return !bad;
}

// A block whose tokens check_tokens refuses: what was written of it goes.
Result<void> DeflateWriter::refuse_tokens(const std::vector<DeflateToken>& tokens, const HuffmanWriter& h,
                                          std::size_t output_size, const BitWriter& bits) {
  // Drops every byte written since the block began and restores the accumulator copied before its
  // header bits, so the partial byte left by the previous block is as it was.
  output_.resize(output_size);
  bits_ = bits;
  // check_tokens finds the same faults and names one; the generic refusal below stands only if it
  // finds none.
  BRINDLET_TRY(check_tokens(tokens, h));
  return refuse("a token has no code");
}

Result<void> DeflateWriter::encode_block(const DeflateTokenBlock& block) {
  switch (block.kind) {
    case DeflateBlockKind::Stored: {
      // LEN is 16 bits, so the length is checked before the header bit goes out.
      if (block.uncompressed.size() > 65535) return refuse("stored block longer than 65535 bytes");
      bits_.write(output_, block.last ? 1 : 0, 1);
      bits_.write(output_, 0, 2);
      // Stored data starts on a byte boundary; the padding bits are zero.
      bits_.pad(output_);
      const auto len = static_cast<std::uint16_t>(block.uncompressed.size());
      zub::put_le<std::uint16_t>(output_, len);
      // NLEN is the ones' complement of LEN: 2 bytes give 02 00 fd ff.
      zub::put_le<std::uint16_t>(output_, static_cast<std::uint16_t>(~len));
      output_.insert(output_.end(), block.uncompressed.begin(), block.uncompressed.end());
      return ok();
    }
    case DeflateBlockKind::FixedHuffman: {
      const HuffmanWriter h = HuffmanWriter::start_fixed_huffman_table();
      const std::size_t output_size = output_.size();
      // Saved before the header bits, so a refusal takes those back too.
      const BitWriter bits = bits_;
      bits_.write(output_, block.last ? 1 : 0, 1);
      bits_.write(output_, 1, 2);
      if (!encode_huffman(block.tokens, h)) return refuse_tokens(block.tokens, h, output_size, bits);
      break;
    }
    case DeflateBlockKind::DynamicHuffman: {
      const HuffmanOriginalEncoding& enc = block.huffman_encoding;
      // Header faults are found before anything of the block is written, so they need no rollback.
      BRINDLET_TRY(check_dynamic_header(enc));
      zub::Bytes lit, dist;
      enc.get_literal_distance_lengths(lit, dist);
      const HuffmanWriter h = HuffmanWriter::from_lengths(lit, dist);
      const std::vector<std::uint16_t> cl_codes = calc_huffman_codes(enc.code_lengths);
      const std::size_t output_size = output_.size();
      const BitWriter bits = bits_;

      bits_.write(output_, block.last ? 1 : 0, 1);
      bits_.write(output_, 2, 2);
      // HLIT, HDIST and HCLEN in 5, 5 and 4 bits, each less its minimum; check_dynamic_header has
      // kept them within their fields.
      bits_.write(output_, enc.num_literals - 257, 5);
      bits_.write(output_, enc.num_dist - 1, 5);
      bits_.write(output_, enc.num_code_lengths - 4, 4);
      // Only the first num_code_lengths entries of kCodeLengthOrder go out, 3 bits each.
      for (std::uint32_t i = 0; i < enc.num_code_lengths; ++i) {
        bits_.write(output_, enc.code_lengths[kCodeLengthOrder[i]], 3);
      }
      for (const auto& [type, value] : enc.lengths) {
        switch (type) {
          case TreeCodeType::Code:
            bits_.write(output_, cl_codes[value], enc.code_lengths[value]);
            break;
          case TreeCodeType::Repeat:
            bits_.write(output_, cl_codes[16], enc.code_lengths[16]);
            // The extra bits hold the count less its minimum: Repeat 3..6 in 2 bits, ZeroShort
            // 3..10 in 3, ZeroLong 11..138 in 7.
            bits_.write(output_, value - 3u, 2);
            break;
          case TreeCodeType::ZeroShort:
            bits_.write(output_, cl_codes[17], enc.code_lengths[17]);
            bits_.write(output_, value - 3u, 3);
            break;
          case TreeCodeType::ZeroLong:
            bits_.write(output_, cl_codes[18], enc.code_lengths[18]);
            bits_.write(output_, value - 11u, 7);
            break;
        }
      }
      if (!encode_huffman(block.tokens, h)) return refuse_tokens(block.tokens, h, output_size, bits);
      break;
    }
    default:
      return refuse("invalid block kind");
  }
  // Padding a final block moves its partial byte into the output; a non-final block leaves it held
  // so the next block continues in the same byte.
  if (block.last) bits_.pad(output_);
  return ok();
}

}  // namespace brindlet
