/*
 * Round-trip tests of TokenPredictor. Each test builds deflate token blocks, rebuilds their plain
 * text, and runs predict_blocks to turn the blocks into CABAC-coded corrections. It then runs
 * recreate_blocks over the same text and expects the identical blocks back. A Recorder, fed by a
 * second analysis, captures the correction stream in order so a test can check the values of one
 * correction kind. The last test instead feeds random bytes to the decoder and only requires that
 * a successful re-creation stays inside the text and an output bound.
 */
#include "brindlet/token_predictor.h"

#include <gtest/gtest.h>

#include <random>

#include "brindlet/deflate/huffman_calc.h"
#include "brindlet/testing.h"
#include "brindlet/tree_predictor.h"

namespace brindlet {
namespace {

using K = CorrectionKind;

// Records corrections in order, for inspection.
struct Recorder final : PredictionEncoder {
  // Every correction in the order encode_correction received it, kind beside value.
  std::vector<std::pair<K, std::uint32_t>> log;
  void encode_correction(K kind, std::uint32_t value) override { log.emplace_back(kind, value); }
  void finish() override {}
  // Values of one kind, in encoding order; empty when that kind never occurred.
  std::vector<std::uint32_t> of(K kind) const {
    std::vector<std::uint32_t> v;
    for (const auto& [k, x] : log)
      if (k == kind) v.push_back(x);
    return v;
  }
};

// A zlib-style stream with a 15-bit window and lazy matching; the max_token_count of 100 is the
// prediction that TokenCountsAndEndFlags relies on.
StreamParameters zlib_params() {
  StreamParameters p;
  p.window_bits = 15;
  p.nice_length = 258;
  p.max_chain = 128;
  p.max_token_count = 100;
  p.max_dist_3_matches = 32768;
  p.hash_algorithm = {HashAlgorithm::Zlib, 32767, 5};
  p.matching_type = {MatchingType::Lazy, 8, 16};
  p.zlib_compatible = true;
  p.block_type_hint = 1;
  return p;
}

DeflateTokenBlock fixed_block(std::vector<DeflateToken> tokens, bool last) {
  DeflateTokenBlock b;
  b.kind = DeflateBlockKind::FixedHuffman;
  b.last = last;
  b.tokens = std::move(tokens);
  return b;
}

// Literal tokens of bytes that never repeat a 3-byte string.
std::vector<DeflateToken> distinct_literals(std::size_t n, std::size_t from = 0) {
  std::vector<DeflateToken> t;
  // Since 7 is odd, i * 7 differs modulo 256 for every i below 256, so the bytes are pairwise
  // distinct while from + n stays at or below 256: i = 0, 1, 2 give 0, 7, 14.
  for (std::size_t i = from; i < from + n; ++i) t.push_back(DeflateToken::literal(static_cast<std::uint8_t>(i * 7 + i / 256)));
  return t;
}

PlainText text_of(const std::vector<DeflateTokenBlock>& blocks) {
  PlainText pt;
  for (const auto& b : blocks) {
    // A reference is copied byte by byte from dist back, so an overlapping one repeats bytes:
    // length 258 at distance 1 writes the previous byte 258 more times.
    for (const auto& t : b.tokens) {
      if (t.is_literal()) pt.data.push_back(t.literal_byte());
      else
        for (std::uint32_t i = 0; i < t.ref().len(); ++i) pt.data.push_back(pt.data[pt.data.size() - t.ref().dist]);
    }
    // A block's uncompressed bytes follow its tokens; the stored block in StoredAndReferences
    // carries its text this way.
    pt.data.insert(pt.data.end(), b.uncompressed.begin(), b.uncompressed.end());
  }
  return pt;
}

// A valid header for the tokens: their optimal lengths, each sent as a Code.
HuffmanOriginalEncoding header_for(const std::vector<DeflateToken>& tokens) {
  SymbolCounts counts;
  for (const auto& t : tokens) counts.count(t);
  HuffmanOriginalEncoding e;
  const zub::Bytes lit = calc_bit_lengths(counts.literal, 15);
  const zub::Bytes dist = calc_bit_lengths(counts.distance, 15);
  // At least 257 literal/length codes, the deflate minimum, zero-padded when the optimal lengths
  // are fewer.
  e.num_literals = static_cast<std::uint32_t>(std::max<std::size_t>(lit.size(), 257));
  e.num_dist = static_cast<std::uint32_t>(dist.size());
  // One count per code-length symbol 0..18; only 0..15 are used, since every entry is a plain
  // Code.
  std::vector<std::uint16_t> cl(19, 0);
  for (std::size_t i = 0; i < e.num_literals; ++i) {
    const std::uint8_t l = i < lit.size() ? lit[i] : 0;
    e.lengths.emplace_back(TreeCodeType::Code, l);
    ++cl[l];
  }
  for (const std::uint8_t l : dist) {
    e.lengths.emplace_back(TreeCodeType::Code, l);
    ++cl[l];
  }
  const zub::Bytes c = calc_bit_lengths(cl, 7);
  e.code_lengths.fill(0);
  for (std::size_t i = 0; i < c.size(); ++i) e.code_lengths[i] = c[i];
  // All 19 code-length lengths are sent, trailing zeros included.
  e.num_code_lengths = 19;
  return e;
}

// Analysis then re-creation over the same blocks: the same blocks come back.
void round_trip(const std::vector<DeflateTokenBlock>& blocks, const StreamParameters& params, Recorder* rec = nullptr) {
  // The text is derived from the blocks, so analysis and re-creation both read exactly the bytes
  // the blocks decode to.
  const PlainText pt = text_of(blocks);
  zub::Bytes coded;
  {
    // The analysis runs inside this scope so that the encoder is finished and coded is complete
    // before the decoder reads it.
    auto predictor = TokenPredictor::create(params);
    ASSERT_TRUE(predictor.ok());
    PredictionEncoderCabac enc(coded);
    BrindletInput in(pt, 0);
    const auto r = (*predictor)->predict_blocks(blocks, enc, in);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    enc.finish();
    // The recording pass is a second analysis with its own predictor writing into the Recorder; it
    // leaves coded untouched.
    if (rec) {
      auto p2 = TokenPredictor::create(params);
      BrindletInput in2(pt, 0);
      ASSERT_TRUE((*p2)->predict_blocks(blocks, *rec, in2).ok());
    }
  }
  auto predictor = TokenPredictor::create(params);
  PredictionDecoderCabac dec(coded);
  DeflateWriter w;
  BrindletInput in(pt, 0);
  // The last argument, 1 << 20 = 1,048,576, is far above the size of these texts.
  const auto back = (*predictor)->recreate_blocks(dec, w, in, 1 << 20);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, blocks);
}

// Sixty distinct bytes contain no repeated 3-byte string, so every literal's ReferenceForLiteral
// correction is 0 and no LiteralForReference correction occurs.
TEST(TokenPrediction, LiteralsWithoutCandidates) {
  Recorder rec;
  round_trip({fixed_block(distinct_literals(60), true)}, zlib_params(), &rec);
  const auto r = rec.of(K::ReferenceForLiteral);
  EXPECT_EQ(r, std::vector<std::uint32_t>(60, 0));
  EXPECT_TRUE(rec.of(K::LiteralForReference).empty());
}

TEST(TokenPrediction, TokenCountsAndEndFlags) {
  // a non-last block of 10 tokens, an empty fixed block, then a last block of
  // 5 tokens (fewer than the 100 predicted) that ends the piece but not the
  // stream
  const std::vector<DeflateTokenBlock> blocks = {fixed_block(distinct_literals(10), false),
                                                 fixed_block({}, false),
                                                 fixed_block(distinct_literals(5, 10), false)};
  Recorder rec;
  round_trip(blocks, zlib_params(), &rec);
  // One TokenCount, LastBlockFlag and EndOfPiece correction is recorded per block, in block order;
  // each BlockType correction is encode_signed(2) for these three fixed blocks.
  EXPECT_EQ(rec.of(K::TokenCount), (std::vector<std::uint32_t>{11, 1, 0}));
  EXPECT_EQ(rec.of(K::LastBlockFlag), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(rec.of(K::EndOfPiece), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(rec.of(K::BlockType), (std::vector<std::uint32_t>{encode_signed(2), encode_signed(2), encode_signed(2)}));
}

TEST(TokenPrediction, StoredAndReferences) {
  DeflateTokenBlock stored;
  stored.kind = DeflateBlockKind::Stored;
  stored.uncompressed = {'s', 't', 'o', 'r', 'e', 'd', '!', 's', 't', 'o'};
  auto lits = distinct_literals(40);
  lits.push_back(DeflateToken::reference({20, 40}));  // found by the chain
  lits.push_back(DeflateToken::reference({4, 13}));
  lits.push_back(DeflateToken::reference({258, 1}));
  std::vector<DeflateTokenBlock> blocks = {stored, fixed_block(lits, false)};
  // Starting at 100 keeps i below 256, so these 30 bytes differ from each other and from the first
  // literals. The block is then made dynamic, with a header that predict_tree can code.
  DeflateTokenBlock dyn = fixed_block(distinct_literals(30, 100), true);
  dyn.kind = DeflateBlockKind::DynamicHuffman;
  dyn.huffman_encoding = header_for(dyn.tokens);
  blocks.push_back(dyn);
  round_trip(blocks, zlib_params());
}

// 300 random correction streams of 1 to 40 bytes come from a fixed seed, so runs repeat exactly.
// Failure is acceptable; a success must leave the input position inside the 3000-byte text and the
// output at most 65536 bytes past the limit of 100000.
TEST(TokenPrediction, DamagedCorrectionsFailOrStayWithinTheText) {
  const PlainText pt = [] {
    PlainText p;
    // The 10-byte pattern is repeated and raised by one every 500 bytes: byte 0 is 'a', byte 500
    // is 'b'.
    for (int i = 0; i < 3000; ++i) p.data.push_back(static_cast<std::uint8_t>("abcabdabcx"[i % 10] + (i / 500)));
    return p;
  }();
  std::mt19937 rng(9);
  for (int i = 0; i < 300; ++i) {
    zub::Bytes junk(1 + rng() % 40);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    auto predictor = TokenPredictor::create(zlib_params());
    PredictionDecoderCabac dec(junk);
    DeflateWriter w;
    BrindletInput in(pt, 0);
    const auto back = (*predictor)->recreate_blocks(dec, w, in, 100000);
    if (back.ok()) {
      EXPECT_LE(in.pos(), pt.data.size());
      EXPECT_LE(w.output().size(), 100000u + 65536u);
    }
  }
}

}  // namespace
}  // namespace brindlet
