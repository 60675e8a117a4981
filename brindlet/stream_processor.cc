/*
 * Handles one DEFLATE stream in both directions, one piece at a time. decompress reads whole
 * blocks into plain_text_ and rolls back a block cut by the end of input. On the first piece it
 * estimates the stream's parameters and creates a TokenPredictor, then codes how the real tokens
 * differ from the predicted ones. recompress mirrors this: it appends a piece's text, reads a full
 * record on the first call and bare corrections later, and lets the predictor write the DEFLATE
 * bytes. Pieces must reach both processors in stream order. recompress trims its own history with
 * keep_history, while the analysis caller does so between calls.
 */
#include "brindlet/stream_processor.h"

#include <bit>
#include <cstring>

#include "brindlet/deflate/deflate_reader.h"
#include "brindlet/estimator/comp_level_estimator.h"

namespace brindlet {

// pos_offset grows by the piece length, that is the text after the old prefix. Example: size 50000
// and prefix 32768 add 17232, move the last 32768 bytes to the front and set prefix 32768. Size
// 10000 and prefix 0 add 10000 and keep all 10000 as the prefix.
void keep_history(PlainText& text) {
  text.pos_offset += text.data.size() - text.prefix_length;
  const std::size_t keep = std::min(text.data.size(), kHistoryBytes);
  if (text.data.size() > keep) {
    std::memmove(text.data.data(), text.data.data() + text.data.size() - keep, keep);
    text.data.resize(keep);
  }
  text.prefix_length = keep;
}

Result<RecreatedPiece> RecreateStreamProcessor::recompress(zub::ByteView piece, zub::ByteView data,
                                                           std::uint64_t max_output_bytes) {
  plain_text_.data.insert(plain_text_.data.end(), piece.begin(), piece.end());
  BrindletInput input(plain_text_, plain_text_.prefix_length);
  RecreatedPiece out;
  // Without a predictor this is the first piece, and data is a serialized record. Later pieces are
  // bare corrections for the predictor that the first call created.
  if (predictor_) {
    PredictionDecoderCabac decoder(data);
    predictor_->holder().add_missing_previous_hash(input);
    out.blocks = BRINDLET_TRY_CTX(predictor_->recreate_blocks(decoder, writer_, input, max_output_bytes));
  } else {
    const ReconstructionData record = BRINDLET_TRY(ReconstructionData::read(data));
    std::unique_ptr<TokenPredictor> predictor = BRINDLET_TRY_CTX(TokenPredictor::create(record.parameters));
    PredictionDecoderCabac decoder(record.corrections);
    out.blocks = BRINDLET_TRY_CTX(predictor->recreate_blocks(decoder, writer_, input, max_output_bytes));
    predictor_ = std::move(predictor);
  }
  keep_history(plain_text_);
  writer_.flush_whole_bytes();
  // Only whole bytes are returned. clear() puts the moved-from buffer into a known empty state, so
  // the next piece returns only its own bytes.
  out.bytes = std::move(writer_.output());
  writer_.output().clear();
  return out;
}

BrindletStreamProcessor::BrindletStreamProcessor(std::uint64_t plain_text_limit, bool verify)
    : plain_text_limit_(plain_text_limit) {
  if (verify) validator_.emplace();
}

// One pass over the blocks collects counts and reference statistics. p tracks the output position
// from the first block. A reference whose distance equals p reaches the stream's first byte: at p
// = 100, dist 100 counts.
Result<StreamParameters> estimate_stream_parameters(const std::vector<DeflateTokenBlock>& blocks,
                                                    const PlainText& plain_text) {
  std::size_t stored = 0, fixed = 0, no_refs = 0;
  bool all_dist_1 = true, matches_to_start = false, any_ref = false;
  std::uint32_t max_tokens = 0, max_dist = 0, min_len = 0xFFFFFFFF, max_dist_3 = 0;
  std::uint64_t p = 0;
  for (const DeflateTokenBlock& b : blocks) {
    if (b.kind == DeflateBlockKind::Stored) {
      ++stored;
      p += b.uncompressed.size();
      continue;
    }
    if (b.kind == DeflateBlockKind::FixedHuffman) ++fixed;
    max_tokens = std::max(max_tokens, static_cast<std::uint32_t>(b.tokens.size()));
    bool has_ref = false;
    for (const DeflateToken& t : b.tokens) {
      if (t.is_literal()) {
        ++p;
        continue;
      }
      const DeflateTokenReference r = t.ref();
      has_ref = any_ref = true;
      if (r.dist != 1) all_dist_1 = false;
      max_dist = std::max<std::uint32_t>(max_dist, r.dist);
      min_len = std::min(min_len, r.len());
      if (r.len() == 3) max_dist_3 = std::max<std::uint32_t>(max_dist_3, r.dist);
      if (r.dist == p) matches_to_start = true;
      p += r.len();
    }
    if (!has_ref) ++no_refs;
  }
  (void)any_ref;
  StreamParameters s;
  // Example: max_dist 1000 gives bit_width(1261) = 11; max_dist 32768 gives bit_width(33029) = 16,
  // capped at 15.
  s.window_bits = std::min<std::uint32_t>(std::bit_width(max_dist + 261u), 15);
  if (fixed == blocks.size()) s.block_type_hint = 2;
  else if (stored == blocks.size()) s.block_type_hint = 3;
  else if (fixed > 0) s.block_type_hint = 1;
  else s.block_type_hint = 0;

  // Stored blocks are not counted in no_refs, so a mix of stored and reference-free Huffman blocks
  // takes neither shortcut.
  if (stored == blocks.size() || no_refs == blocks.size()) {
    s.hash_algorithm = {HashAlgorithm::NoHash, 0, 0};
    s.window_bits = 0;
    s.add_policy = {AddPolicy::AddAll, 0};
    s.max_token_count = 16386;
    s.matching_type = {};
    s.strategy = stored == blocks.size() ? Strategy::Store : Strategy::HuffmanOnly;
    s.zlib_compatible = true;
    return s;
  }
  // bit_width of the largest token count is clamped to 7..15, then 6 is subtracted, giving 1..9.
  // Example: 16383 tokens give 14, so mem_level 8 and max_token_count (64 << 8) - 1 = 16383. No
  // tokens give mem_level 1, or 127.
  const std::uint32_t mem_level =
      max_tokens == 0 ? 1 : std::min<std::uint32_t>(std::max<std::uint32_t>(std::bit_width(max_tokens), 7), 15) - 6;
  const AddPolicy policy = estimate_add_policy(blocks);
  const CompLevelInfo info =
      BRINDLET_TRY_CTX(estimate_brindlet_comp_level(s.window_bits, mem_level, min_len, blocks, plain_text, policy));
  s.hash_algorithm = info.hash_algorithm;
  s.nice_length = info.nice_length;
  s.max_chain = info.max_chain;
  s.matching_type = info.matching_type;
  s.very_far_matches_detected = info.very_far_matches_detected;
  s.max_dist_3_matches = max_dist_3;
  s.min_len = min_len;
  s.add_policy = policy;
  s.max_token_count = static_cast<std::uint16_t>((64u << mem_level) - 1);
  s.strategy = all_dist_1 ? Strategy::RleOnly : Strategy::Default;
  s.matches_to_start_detected = matches_to_start;
  s.zlib_compatible = !s.very_far_matches_detected && !matches_to_start &&
                      (max_dist_3 < 4096 || policy.tag != AddPolicy::AddAll);
  return s;
}

Result<BrindletStreamChunkResult> BrindletStreamProcessor::decompress(zub::ByteView compressed) {
  BrindletStreamChunkResult result;
  BitReader br;
  InputCursor in{compressed, 0};
  if (bits_ > 0) {
    // the previous piece ended inside this input's first byte: skip its bits
    BRINDLET_TRY_CTX(br.get_fill_register(in, 8 - bits_));
  }
  const std::size_t text_start = plain_text_.data.size();
  // The reader state after the last complete block. A failed block restores it and cuts the text
  // back, so the cut block is read again on the next call.
  std::size_t good_pos = in.pos, good_text = text_start;
  std::uint64_t good_buffer = br.buffer();
  std::uint32_t good_bits = br.bits();
  bool failed_early = false;
  std::uint32_t empty_run = 0;
  while (!done_) {
    auto block = DeflateBlockReader::read_block(br, in, plain_text_, plain_text_limit_);
    if (!block.ok()) {
      br.restore(good_buffer, good_bits);
      plain_text_.data.resize(good_text);
      const ExitCode code = block.error().exit_code();
      // Only a short read or the plain-text limit after at least one good block is treated as the
      // end of this piece; anything else fails the call.
      if (result.blocks.empty() || (code != ExitCode::ShortRead && code != ExitCode::PlainTextLimit)) {
        return std::move(block).take_error().add_context();
      }
      failed_early = true;
      break;
    }
    const DeflateTokenBlock& b = *block;
    // the re-creation refuses more than 4096 empty blocks in a row: so does the
    // reading, before a stream of empty blocks fills memory
    empty_run = (b.kind == DeflateBlockKind::Stored ? b.uncompressed.empty() : b.tokens.empty()) ? empty_run + 1 : 0;
    if (empty_run > 4096) return err_exit_code(ExitCode::InvalidDeflate, "Too many empty blocks");
    result.blocks.push_back(std::move(block).value());
    good_pos = in.pos;
    good_buffer = br.buffer();
    good_bits = br.bits();
    good_text = plain_text_.data.size();
    if (result.blocks.back().last) done_ = true;
  }
  // Also reached when called again after the last block has been read.
  if (result.blocks.empty()) return err_exit_code(ExitCode::ShortRead, "failed to fill whole buffer");
  result.compressed_size = good_pos;
  if (failed_early && good_bits > 0) result.compressed_size -= 1;  // the next piece starts in that byte
  buffer_ = good_buffer;
  bits_ = done_ ? 0 : good_bits;

  BrindletInput input(plain_text_, plain_text_.prefix_length);
  if (!predictor_) {
    // The first piece writes the parameters and its corrections into one serialized record. Later
    // pieces write corrections alone, matching the two input forms recompress expects.
    const StreamParameters params = BRINDLET_TRY_CTX(estimate_stream_parameters(result.blocks, plain_text_));
    std::unique_ptr<TokenPredictor> predictor = BRINDLET_TRY_CTX(TokenPredictor::create(params));
    ReconstructionData record;
    record.parameters = params;
    PredictionEncoderCabac encoder(record.corrections);
    BRINDLET_TRY_CTX(predictor->predict_blocks(result.blocks, encoder, input));
    encoder.finish();
    record.encode(result.corrections);
    result.parameters = params;
    predictor_ = std::move(predictor);
  } else {
    predictor_->holder().add_missing_previous_hash(input);
    PredictionEncoderCabac encoder(result.corrections);
    BRINDLET_TRY_CTX(predictor_->predict_blocks(result.blocks, encoder, input));
    encoder.finish();
  }

  if (validator_) {
    const zub::ByteView piece(plain_text_.data.data() + plain_text_.prefix_length, plain_text_.piece_length());
    // The validator re-creates the piece from the corrections just produced, with a budget of the
    // piece size plus 8. Its output must equal the input bytes this piece covers. It keeps its own
    // history, so every piece must pass through it.
    const RecreatedPiece again = BRINDLET_TRY(validator_->recompress(piece, result.corrections, result.compressed_size + 8));
    if (again.bytes.size() != result.compressed_size ||
        !std::equal(again.bytes.begin(), again.bytes.end(), compressed.begin())) {
      return err_exit_code(ExitCode::RoundtripMismatch, "recompressed data does not match original");
    }
  }
  return result;
}

}  // namespace brindlet
