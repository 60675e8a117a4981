/*
 * Checks the writer by round trips and exact layouts. Hand-made blocks are written, parsed back
 * and inflated by a separate inflater, and must match in blocks, consumed size and plain text.
 * Each out-of-range block must be refused with EncodeBlock and leave the output and held bits as
 * they were; this is checked by writing one more block and comparing with a writer that never saw
 * the refused one.
 */
#include "brindlet/deflate/deflate_writer.h"

#include <gtest/gtest.h>

#include "brindlet/testing.h"

namespace brindlet {
namespace {

// This helper and the next build stored and fixed blocks, leaving every other field at its
// default.
DeflateTokenBlock stored(bool last, zub::Bytes bytes) {
  DeflateTokenBlock b;
  b.last = last;
  b.kind = DeflateBlockKind::Stored;
  b.uncompressed = std::move(bytes);
  return b;
}

DeflateTokenBlock fixed(bool last, std::vector<DeflateToken> tokens) {
  DeflateTokenBlock b;
  b.last = last;
  b.kind = DeflateBlockKind::FixedHuffman;
  b.tokens = std::move(tokens);
  return b;
}

// A dynamic block whose header holds Code 3, Repeat 3, ZeroShort 3, Code 0,
// Repeat 3: literals 0..3 have codes, and the last repeat repeats a zero.
DeflateTokenBlock dynamic_zero_run_then_repeat() {
  DeflateTokenBlock b;
  b.last = true;
  b.kind = DeflateBlockKind::DynamicHuffman;
  HuffmanOriginalEncoding& e = b.huffman_encoding;
  // The entries expand to 1 + 3 + 3 + 3 + 138 + 108 = 256 literal lengths, then one for symbol 256
  // and two distance lengths: 259 = 257 + 2.
  e.num_literals = 257;
  e.num_dist = 2;
  // symbols 0..3 length 3, 256 length 1: 4/8 + 1/2 = 1
  e.lengths = {{TreeCodeType::Code, 3},       {TreeCodeType::Repeat, 3},     {TreeCodeType::ZeroShort, 3},
               {TreeCodeType::Repeat, 3},     {TreeCodeType::ZeroLong, 138}, {TreeCodeType::ZeroLong, 108},
               {TreeCodeType::Code, 1},
               {TreeCodeType::Code, 1},       {TreeCodeType::Code, 1}};
  // Code-length code lengths: symbols 3, 16 and 17 at 2 bits, 18 at 3, 0 and 1 at 4, so 3/4 + 1/8
  // + 2/16 = 1, a complete code; symbol 0 has a code although no entry uses it.
  e.code_lengths.fill(0);
  e.code_lengths[3] = 2;
  e.code_lengths[17] = 2;
  e.code_lengths[16] = 2;
  e.code_lengths[18] = 3;
  e.code_lengths[1] = 4;
  e.code_lengths[0] = 4;
  // All 19 are transmitted, so no nonzero length lies beyond the count.
  e.num_code_lengths = 19;
  // Each literal lies in 0..3, the only bytes with codes in this block.
  b.tokens = {DeflateToken::literal(0), DeflateToken::literal(3), DeflateToken::literal(1)};
  return b;
}

TEST(DeflateWriter, RoundTripsHandMadeBlocks) {
  struct Case {
    const char* name;
    std::vector<DeflateTokenBlock> blocks;
  };
  const std::vector<Case> cases = {
      {"final stored", {stored(true, {'a', 'b', 'c'})}},
      {"fixed then stored", {fixed(false, {DeflateToken::literal('x')}), stored(true, {'y'})}},
      {"length 258",
       {fixed(true, {DeflateToken::literal('x'), DeflateToken::reference(DeflateTokenReference(258, 1))})}},
      {"repeat after zero run", {dynamic_zero_run_then_repeat()}},
  };
  // Parsing must give back the same blocks and consume exactly the written bytes, and the separate
  // inflater must yield the parser's plain text.
  for (const Case& c : cases) {
    const auto bytes = testing::write_stream(c.blocks);
    ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().debug();
    const auto parsed = testing::parse_stream(*bytes);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().debug();
    EXPECT_EQ(parsed->blocks, c.blocks) << c.name;
    EXPECT_EQ(parsed->compressed_size, bytes->size()) << c.name;
    const auto inflated = testing::inflate_raw(*bytes);
    ASSERT_TRUE(inflated.has_value()) << c.name;
    EXPECT_EQ(*inflated, parsed->plain_text.data) << c.name;
  }
}

TEST(DeflateWriter, FinalStoredBlockLayout) {
  const auto bytes = testing::write_stream({stored(true, {'h', 'i'})});
  ASSERT_TRUE(bytes.ok());
  // 0x01 is BFINAL 1, BTYPE 00 and five zero padding bits; then LEN 2 and NLEN, little-endian,
  // then the bytes.
  EXPECT_EQ(*bytes, (zub::Bytes{0x01, 0x02, 0x00, 0xfd, 0xff, 'h', 'i'}));
}

TEST(DeflateWriter, Symbol285ForLength258) {
  // fixed code of 285 is 11000101 (8 bits), sent top bit first, no extra bits
  const auto bytes =
      testing::write_stream({fixed(true, {DeflateToken::literal(0), DeflateToken::reference({258, 1})})});
  ASSERT_TRUE(bytes.ok());
  const auto parsed = testing::parse_stream(*bytes);
  ASSERT_TRUE(parsed.ok());
  // One literal plus the 258 copied bytes.
  EXPECT_EQ(parsed->plain_text.data.size(), 259u);
  // 3 header + 8 literal + 8 symbol + 5 distance + 7 end-of-block = 31 bits
  EXPECT_EQ(bytes->size(), 4u);
}

// Each case breaks one rule of an otherwise valid block.
TEST(DeflateWriter, RefusesOutOfRangeValuesBeforeWriting) {
  struct Case {
    const char* name;
    DeflateTokenBlock block;
  };
  std::vector<Case> cases;
  auto dyn = [](auto change) {
    DeflateTokenBlock b = dynamic_zero_run_then_repeat();
    change(b);
    return b;
  };
  // In the dynamic block, lengths[0] is the first Code entry, [1] the Repeat, [2] the ZeroShort
  // and [4] the first ZeroLong.
  cases.push_back({"code length 16", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.lengths[0].second = 16; })});
  cases.push_back({"code length code 8", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.code_lengths[3] = 8; })});
  cases.push_back({"repeat 7", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.lengths[1].second = 7; })});
  cases.push_back({"zero short 2", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.lengths[2].second = 2; })});
  cases.push_back({"zero long 139", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.lengths[4].second = 139; })});
  cases.push_back({"zero long 10", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.lengths[4].second = 10; })});
  // The counts go just past each end of their ranges.
  cases.push_back({"256 literals", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.num_literals = 256; })});
  cases.push_back({"289 literals", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.num_literals = 289; })});
  cases.push_back({"0 distances", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.num_dist = 0; })});
  cases.push_back({"33 distances", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.num_dist = 33; })});
  cases.push_back({"3 code length codes", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.num_code_lengths = 3; })});
  cases.push_back({"20 code length codes", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.num_code_lengths = 20; })});
  cases.push_back({"bad kind", dyn([](DeflateTokenBlock& b) {
                     b.huffman_encoding.lengths[0].first = static_cast<TreeCodeType>(5);
                   })});
  // Literal 5 and length symbol 257 have length 0 in that block's code, though the header itself
  // passes its checks.
  cases.push_back({"literal without code", dyn([](DeflateTokenBlock& b) { b.tokens.push_back(DeflateToken::literal(5)); })});
  cases.push_back({"reference without code", dyn([](DeflateTokenBlock& b) {
                     b.tokens.push_back(DeflateToken::reference({3, 1}));
                   })});
  // ZeroShort is still used, so its code-length symbol must keep a code.
  cases.push_back({"code length symbol without code", dyn([](DeflateTokenBlock& b) {
                     b.huffman_encoding.code_lengths[17] = 0;
                   })});
  // Dropping the last Code 1 leaves 258 lengths against 259 announced.
  cases.push_back({"coverage short", dyn([](DeflateTokenBlock& b) { b.huffman_encoding.lengths.pop_back(); })});
  // Fixed blocks have no header to check, so these faults are first seen inside encode_huffman and
  // must be rolled back.
  cases.push_back({"distance 0", fixed(true, {DeflateToken::literal(1), DeflateToken::reference({3, 0})})});
  cases.push_back({"distance 32769", fixed(true, {DeflateToken::literal(1), DeflateToken::reference({3, 32769})})});
  cases.push_back({"stored 65536", stored(true, zub::Bytes(65536, 1))});
  for (const Case& c : cases) {
    DeflateWriter w;
    // A leading non-final block of 3 + 8 + 7 = 18 bits makes the refused block start mid-byte, so
    // restoring the held bits is tested as well as the bytes.
    ASSERT_TRUE(w.encode_block(fixed(false, {DeflateToken::literal('a')})).ok());
    const zub::Bytes before = w.output();
    const std::uint32_t bits_before = w.pending_bits();
    const Result<void> r = w.encode_block(c.block);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().exit_code(), ExitCode::EncodeBlock) << c.name;
    EXPECT_EQ(w.output(), before) << c.name;
    EXPECT_EQ(w.pending_bits(), bits_before) << c.name;
    // the held bits too: the next block comes out as if the refused one had never been
    DeflateWriter plain;
    // A writer that never saw the refused block gives the bytes the first writer must match.
    ASSERT_TRUE(plain.encode_block(fixed(false, {DeflateToken::literal('a')})).ok());
    ASSERT_TRUE(plain.encode_block(fixed(true, {DeflateToken::literal('b')})).ok());
    ASSERT_TRUE(w.encode_block(fixed(true, {DeflateToken::literal('b')})).ok());
    EXPECT_EQ(w.output(), plain.output()) << c.name;
  }
}

}  // namespace
}  // namespace brindlet
