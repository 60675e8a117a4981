/*
 * Turns a piece's parsed DEFLATE blocks into corrections against predictions, and turns those
 * corrections back into blocks. predict_blocks walks the blocks while advancing the input and
 * feeding each covered byte into the hash chains. For every decision it encodes how the real value
 * differs from what predict_token, predicted_block_type or max_token_count_ give. recreate_blocks
 * decodes the same correction kinds in the same order, applies them to identical predictions and
 * writes each rebuilt block, so both sides must advance holder_ and the input in lockstep.
 */
#include "brindlet/token_predictor.h"

#include <fmt/format.h>

#include "brindlet/tree_predictor.h"

namespace brindlet {

namespace {

// block type codes of the corrections
constexpr std::uint32_t kDynamic = 0, kStored = 1, kFixed = 2;

// The final return is reached only if the switch meets a value outside the three enumerators.
std::uint32_t type_code(DeflateBlockKind k) {
  switch (k) {
    case DeflateBlockKind::DynamicHuffman: return kDynamic;
    case DeflateBlockKind::Stored: return kStored;
    case DeflateBlockKind::FixedHuffman: return kFixed;
  }
  return kDynamic;
}

// Subtracts in 64 bits before narrowing, so a value below the prediction gives a negative result;
// for example, 3 against 65535 gives -65532.
std::int32_t diff(std::uint32_t actual, std::uint32_t predicted) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(actual) - static_cast<std::int64_t>(predicted));
}

}  // namespace

Result<std::unique_ptr<TokenPredictor>> TokenPredictor::create(const StreamParameters& p) {
  std::unique_ptr<HashChainHolder> holder = BRINDLET_TRY(new_hash_chain_holder(p));
  return std::unique_ptr<TokenPredictor>(new TokenPredictor(std::move(holder), p));
}

// Hint 2 predicts fixed, 3 stored, and any other value dynamic; a BlockType correction of 0 means
// the prediction held.
std::uint32_t TokenPredictor::predicted_block_type() const {
  switch (params_.block_type_hint) {
    case 2: return kFixed;
    case 3: return kStored;
    default: return kDynamic;
  }
}

// Inlined into both token loops: a returned prediction went through memory.
[[gnu::always_inline]] inline TokenPredictor::Prediction TokenPredictor::predict_token(const BrindletInput& in) {
  // A match needs at least 3 bytes and some history, so position 0 or a short tail is predicted as
  // a literal.
  if (in.stream_pos() == 0 || in.remaining() < 3) return {};
  DeflateTokenReference cand;
  // A match remembered by the previous position's lazy check is used without a new search.
  if (has_pending_) {
    cand = pending_;
    has_pending_ = false;
  } else {
    const MatchResult m = holder_->match_token_0(0, params_.max_chain, in);
    has_pending_ = false;
    if (m.kind != MatchResult::Success) return {};
    cand = m.reference;
  }
  // A length-3 match farther than max_dist_3_matches is predicted as a literal instead.
  if (cand.len() == 3 && cand.dist > params_.max_dist_3_matches) return {};
  const MatchingType& mt = params_.matching_type;
  // Lazy rule: a candidate shorter than max_lazy, with len+2 bytes left, is checked against the
  // next position; a strictly longer match there makes this position a literal.
  if (mt.tag == MatchingType::Lazy && cand.len() < mt.max_lazy && in.remaining() >= cand.len() + 2) {
    // In zlib-compatible mode, the look-ahead search depth is quartered once the candidate reaches
    // good_length.
    const std::uint32_t depth =
        cand.len() >= mt.good_length && params_.zlib_compatible ? params_.max_chain >> 2 : params_.max_chain;
    const MatchResult m1 = holder_->match_token_1(cand.len(), depth, in);
    if (m1.kind == MatchResult::Success && m1.reference.len() > cand.len()) {
      // Only in zlib-compatible mode is the longer match kept for the next position; otherwise
      // that position searches again.
      if (params_.zlib_compatible) {
        has_pending_ = true;
        pending_ = m1.reference;
      }
      return {};
    }
  }
  return {true, cand};
}

// Called when a literal was predicted but the token is a reference. It retries with chain depth
// 4096 if the configured depth finds nothing, and fails only if both searches miss.
Result<DeflateTokenReference> TokenPredictor::repredict_reference(const BrindletInput& in) {
  if (in.stream_pos() == 0 || in.remaining() < 3) {
    return err_exit_code(ExitCode::PredictionFailure, "Not enough space left to find a reference");
  }
  has_pending_ = false;
  MatchResult m = holder_->match_token_0(0, params_.max_chain, in);
  if (m.kind != MatchResult::Success) m = holder_->match_token_0(0, 4096, in);
  if (m.kind != MatchResult::Success) return err_exit_code(ExitCode::PredictionFailure, "Didnt find a match " + m.debug());
  return m.reference;
}

Result<void> TokenPredictor::predict_blocks(const std::vector<DeflateTokenBlock>& blocks, PredictionEncoder& enc,
                                            BrindletInput& in) {
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    const DeflateTokenBlock& block = blocks[bi];
    const bool last_of_piece = bi + 1 == blocks.size();
    start_block();
    // Example: a stored block (code 1) against a predicted dynamic block (code 0) encodes +1.
    enc.encode_correction(CorrectionKind::BlockType, encode_signed(diff(type_code(block.kind), predicted_block_type())));
    if (block.kind == DeflateBlockKind::Stored) {
      // The stored length is predicted as 65535. Each byte is then hashed one at a time so that
      // later matches can point into it.
      enc.encode_correction(CorrectionKind::StoredLength,
                            encode_signed(diff(static_cast<std::uint32_t>(block.uncompressed.size()), 65535)));
      for (std::size_t i = 0; i < block.uncompressed.size(); ++i) {
        holder_->update_hash(1, in);
        in.advance(1);
      }
    } else {
      const auto count = static_cast<std::uint32_t>(block.tokens.size());
      // The token count is predicted as exactly max_token_count_, or for a piece's last block
      // anything up to it. A hit encodes 0 and a miss encodes count+1. For example, 10 tokens in a
      // non-final block with a prediction of 16383 encode 11.
      const bool predicted = last_of_piece ? count <= max_token_count_ : count == max_token_count_;
      enc.encode_correction(CorrectionKind::TokenCount, predicted ? 0 : count + 1);
      SymbolCounts counts;
      for (const DeflateToken& t : block.tokens) {
        const Prediction pred = predict_token(in);
        std::uint32_t advance = 1;
        if (t.is_literal()) {
          // The correction kind follows the prediction. Under LiteralForReference, 1 means a
          // literal replaced a predicted reference; under ReferenceForLiteral, 0 confirms the
          // predicted literal.
          enc.encode_correction(pred.is_reference ? CorrectionKind::LiteralForReference
                                                  : CorrectionKind::ReferenceForLiteral,
                                pred.is_reference ? 1 : 0);
        } else {
          const DeflateTokenReference actual = t.ref();
          DeflateTokenReference guess;
          if (pred.is_reference) {
            enc.encode_correction(CorrectionKind::LiteralForReference, 0);
            guess = pred.reference;
          } else {
            enc.encode_correction(CorrectionKind::ReferenceForLiteral, 1);
            auto r = repredict_reference(in);
            if (!r.ok()) {
              BrindletError e = std::move(r).take_error();
              e.add_context();
              return BrindletError(e.exit_code(), e.message() + fmt::format("\nrepredict_reference target={} index={}",
                                                                           actual.debug(), block_tokens_));
            }
            guess = *r;
          }
          // The length is encoded as a signed difference from the guess, whichever way the guess
          // was obtained.
          enc.encode_correction(CorrectionKind::MatchLength, encode_signed(diff(actual.len(), guess.len())));
          // If the length or distance is wrong, calculate_hops counts chain steps to the real
          // match. When the length is also wrong, hops-1 is sent; the decoder adds the 1 back.
          if (actual.len() != guess.len() || actual.dist != guess.dist) {
            auto hops = holder_->calculate_hops(actual, in);
            if (!hops.ok()) {
              BrindletError e = std::move(hops).take_error();
              return BrindletError(e.exit_code(), e.message() + fmt::format("\ncalculate_hops p={}, t={}",
                                                                           in.stream_pos(), actual.debug()))
                  .add_context();
            }
            if (actual.len() != guess.len()) enc.encode_correction(CorrectionKind::DistanceHopsAfterLength, *hops - 1);
            else enc.encode_correction(CorrectionKind::DistanceHops, *hops);
          } else {
            // A DistanceHops value of 0 tells the decoder to keep the guessed distance.
            enc.encode_correction(CorrectionKind::DistanceHops, 0);
          }
          advance = actual.len();
        }
        // Symbol counts feed predict_tree. The hash is updated over the token's bytes before the
        // input moves past them, as the decoder does.
        counts.count(t);
        holder_->update_hash(advance, in);
        in.advance(advance);
        ++block_tokens_;
      }
      if (block.kind == DeflateBlockKind::DynamicHuffman) {
        BRINDLET_TRY_CTX(predict_tree(block.huffman_encoding, counts, enc));
      }
    }
    // Both end flags are predicted from whether the input is exhausted, and 1 marks a wrong
    // prediction. A final block that ends the plain text therefore encodes 0 for both.
    const bool at_end = in.remaining() == 0;
    enc.encode_correction(CorrectionKind::LastBlockFlag, block.last != at_end ? 1 : 0);
    enc.encode_correction(CorrectionKind::EndOfPiece, last_of_piece != at_end ? 1 : 0);
  }
  // The blocks must cover the piece's plain text exactly.
  if (in.remaining() != 0) {
    return err_exit_code(ExitCode::AssertionFailure, "assertion failed: input.remaining() == 0");
  }
  return ok();
}

Result<std::vector<DeflateTokenBlock>> TokenPredictor::recreate_blocks(PredictionDecoderCabac& dec,
                                                                       DeflateWriter& writer, BrindletInput& in,
                                                                       std::uint64_t max_output_bytes) {
  std::vector<DeflateTokenBlock> blocks;
  // Output is measured from this call's start, so max_output_bytes caps this piece alone.
  const std::size_t output_start = writer.output().size();
  std::uint32_t empty_run = 0;
  while (true) {
    start_block();
    DeflateTokenBlock block;
    // Inverse of the BlockType encoding: the decoded signed difference is added back to the
    // predicted code.
    const std::int64_t type =
        static_cast<std::int64_t>(predicted_block_type()) + decode_signed(dec.decode_correction(CorrectionKind::BlockType));
    if (type == kStored) {
      block.kind = DeflateBlockKind::Stored;
      // The length is rebuilt from 65535. A length that is negative or longer than the remaining
      // input is refused before any bytes are copied.
      const std::int64_t len = 65535 + static_cast<std::int64_t>(decode_signed(dec.decode_correction(CorrectionKind::StoredLength)));
      if (len > 65535) return err_exit_code(ExitCode::InvalidDeflate, "Stored block too long");
      if (len < 0 || static_cast<std::uint64_t>(len) > in.remaining()) {
        return err_exit_code(ExitCode::InvalidDeflate, "Stored block longer than the plain text");
      }
      // The input holds the plain text, so the stored bytes are copied straight from it.
      block.uncompressed.assign(in.cur(), in.cur() + len);
      for (std::int64_t i = 0; i < len; ++i) {
        holder_->update_hash(1, in);
        in.advance(1);
      }
    } else if (type == kFixed || type == kDynamic) {
      block.kind = type == kFixed ? DeflateBlockKind::FixedHuffman : DeflateBlockKind::DynamicHuffman;
      const std::uint32_t tc = dec.decode_correction(CorrectionKind::TokenCount);
      // A tc of 0 means the predicted max_token_count_; any other value is the count plus 1. The
      // loop also stops when the input runs out, which covers a last block predicted at or below
      // the maximum.
      const std::uint64_t want = tc == 0 ? max_token_count_ : tc - 1u;
      // The reservation is capped by the remaining bytes, so a damaged count cannot request a huge
      // allocation.
      block.tokens.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, in.remaining())));
      SymbolCounts counts;
      while (block.tokens.size() < want && in.remaining() > 0) {
        const Prediction pred = predict_token(in);
        bool is_literal;
        DeflateTokenReference guess;
        if (pred.is_reference) {
          // Mirrors the encoder: a nonzero LiteralForReference value, or a zero
          // ReferenceForLiteral value, means the token is a literal.
          is_literal = dec.decode_correction(CorrectionKind::LiteralForReference) != 0;
          guess = pred.reference;
        } else {
          is_literal = dec.decode_correction(CorrectionKind::ReferenceForLiteral) == 0;
          if (!is_literal) {
            auto r = repredict_reference(in);
            if (!r.ok()) {
              BrindletError e = std::move(r).take_error();
              return BrindletError(e.exit_code(), e.message() + fmt::format("\nrepredict_reference token_count={}",
                                                                           block_tokens_))
                  .add_context();
            }
            guess = *r;
          }
        }
        // The token starts as the current byte's literal and is replaced only when the decoded
        // token is a reference.
        DeflateToken token = DeflateToken::literal(*in.cur());
        std::uint32_t advance = 1;
        if (!is_literal) {
          const std::int64_t dl = decode_signed(dec.decode_correction(CorrectionKind::MatchLength));
          const std::int64_t len = static_cast<std::int64_t>(guess.len()) + dl;
          // Lengths outside DEFLATE's 3..258, or past the plain text, can only come from damaged
          // corrections.
          if (len < 3 || len > 258 || static_cast<std::uint64_t>(len) > in.remaining()) {
            return err_exit_code(ExitCode::RecompressFailed, fmt::format("recalculate_distance token {}", block_tokens_));
          }
          std::uint32_t dist = guess.dist;
          if (dl != 0) {
            const std::uint32_t v = dec.decode_correction(CorrectionKind::DistanceHopsAfterLength);
            // Undoes the encoder's hops-1. 0xFFFFFFFF is passed through unchanged, because adding
            // 1 would wrap it to 0.
            const std::uint32_t hops = v == 0xFFFFFFFFu ? v : v + 1;
            auto d = holder_->hop_match(static_cast<std::uint32_t>(len), hops, in);
            if (!d.ok()) {
              BrindletError e = std::move(d).take_error();
              return BrindletError(e.exit_code(), e.message() + fmt::format("\nhop_match l={} {}", len, hops)).add_context();
            }
            dist = *d;
          } else {
            const std::uint32_t v = dec.decode_correction(CorrectionKind::DistanceHops);
            if (v != 0) {
              auto d = holder_->hop_match(guess.len(), v, in);
              if (!d.ok()) {
                BrindletError e = std::move(d).take_error();
                return BrindletError(e.exit_code(), e.message() + fmt::format("\nhop_match l={} {}", guess.len(), v))
                    .add_context();
              }
              dist = *d;
            }
          }
          token = DeflateToken::reference(DeflateTokenReference(static_cast<std::uint32_t>(len), dist));
          advance = static_cast<std::uint32_t>(len);
        }
        counts.count(token);
        block.tokens.push_back(token);
        holder_->update_hash(advance, in);
        in.advance(advance);
        ++block_tokens_;
      }
      if (block.kind == DeflateBlockKind::DynamicHuffman) {
        block.huffman_encoding = BRINDLET_TRY_CTX(recreate_tree(counts, dec));
      }
    } else {
      return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
    }
    const bool at_end = in.remaining() == 0;
    // The decoded bit is combined by XOR with at_end, inverting the encoder's rule.
    block.last = (dec.decode_correction(CorrectionKind::LastBlockFlag) != 0) != at_end;
    BRINDLET_TRY_CTX(writer.encode_block(block));
    // The cap is checked after every written block, so runaway output stops within one block.
    if (writer.output().size() - output_start > max_output_bytes) {
      return err_exit_code(ExitCode::RecompressFailed, "re-created stream exceeds the output limit");
    }
    const bool empty = block.kind == DeflateBlockKind::Stored ? block.uncompressed.empty() : block.tokens.empty();
    empty_run = empty ? empty_run + 1 : 0;
    // Limits runs of consecutive blocks that consume no input, which could otherwise repeat
    // without end.
    if (empty_run > 4096) return err_exit_code(ExitCode::InvalidDeflate, "Too many empty blocks");
    blocks.push_back(std::move(block));
    // End of piece is decoded the same way as the last-block flag, and it is the loop's only
    // normal exit.
    const bool end_of_piece = (dec.decode_correction(CorrectionKind::EndOfPiece) != 0) != (in.remaining() == 0);
    if (end_of_piece) break;
  }
  return blocks;
}

}  // namespace brindlet
