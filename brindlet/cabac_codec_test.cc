/*
 * Checks the correction coder from outside: a piece coded from (kind, value) pairs must decode
 * back to the same values when the same kinds are asked for in the same order. The cases cover
 * all-zero pieces, random mixes, zero runs broken up by other kinds, the signed mapping, the count
 * updates of an adaptive context with its probability table, and junk input that must still decode
 * without a crash.
 */
#include "brindlet/cabac_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace brindlet {
namespace {

using K = CorrectionKind;

// Calls finish once, so the returned bytes are exactly one coded piece.
zub::Bytes encode(const std::vector<std::pair<K, std::uint32_t>>& corrections) {
  zub::Bytes out;
  PredictionEncoderCabac enc(out);
  for (const auto& [k, v] : corrections) enc.encode_correction(k, v);
  enc.finish();
  return out;
}

TEST(CorrectionCoder, AllZeroPieceIsEmpty) {
  std::vector<std::pair<K, std::uint32_t>> zeros;
  for (int i = 0; i < 1000; ++i) zeros.emplace_back(static_cast<K>(i % 17), 0);
  EXPECT_TRUE(encode(zeros).empty());
  // The decoder gets no bytes at all, and the test requires zero back for every kind.
  PredictionDecoderCabac dec({});
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(dec.decode_correction(static_cast<K>(i % 17)), 0u);
}

TEST(CorrectionCoder, RoundTripsInRecordingOrder) {
  std::mt19937 rng(99);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::pair<K, std::uint32_t>> c;
    const int n = 1 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      const K k = static_cast<K>(rng() % 17);
      std::uint32_t v = 0;
      const std::uint32_t r = rng() % 100;
      // SpareKind stays zero, so one kind is never used. Each round moves the cuts up by 2 in 100:
      // round 0 gives a value 1..5 for r < 10, a large one for r of 10 or 11 and zero for the
      // other 88; round 29 moves the cuts to 68 and 70.
      if (k == K::SpareKind) v = 0;
      else if (r < 10u + round * 2u) v = 1 + rng() % 5;
      else if (r < 12u + round * 2u) v = rng() >> (1 + rng() % 31);  // up to 2^31 - 1
      c.emplace_back(k, v);
    }
    const zub::Bytes bytes = encode(c);
    PredictionDecoderCabac dec(bytes);
    for (std::size_t i = 0; i < c.size(); ++i) {
      ASSERT_EQ(dec.decode_correction(c[i].first), c[i].second) << "round " << round << " item " << i;
    }
  }
}

TEST(CorrectionCoder, ZeroRunsOfUnusedKindsCostNothing) {
  // 3 of kind 1, 0 of kind 2, 0 of kind 1, 9 of kind 5: kind 2 only had zeros
  const zub::Bytes a = encode({{K::BlockType, 3}, {K::MatchLength, 0}, {K::BlockType, 0}, {K::CodeLengthCode, 9}});
  const zub::Bytes b = encode({{K::BlockType, 3}, {K::BlockType, 0}, {K::CodeLengthCode, 9}});
  // MatchLength never has a non-zero value, so its lone zero leaves no trace and both lists code
  // to the same bytes.
  EXPECT_EQ(a, b);
  PredictionDecoderCabac dec(a);
  EXPECT_EQ(dec.decode_correction(K::BlockType), 3u);
  EXPECT_EQ(dec.decode_correction(K::MatchLength), 0u);
  EXPECT_EQ(dec.decode_correction(K::BlockType), 0u);
  EXPECT_EQ(dec.decode_correction(K::CodeLengthCode), 9u);
  // a run that spans values of other kinds is a single entry
  std::vector<std::pair<K, std::uint32_t>> spanning = {{K::TokenCount, 5}};
  // The 50 TokenCount zeros sit between MatchLength values 1..3, yet they make one run of
  // TokenCount.
  for (int i = 0; i < 50; ++i) spanning.insert(spanning.end(), {{K::TokenCount, 0}, {K::MatchLength, 1u + i % 3}});
  spanning.emplace_back(K::TokenCount, 7);
  const zub::Bytes s = encode(spanning);
  PredictionDecoderCabac sd(s);
  for (const auto& [k, v] : spanning) ASSERT_EQ(sd.decode_correction(k), v);
}

TEST(CorrectionCoder, SignedForm) {
  for (const std::int32_t d : {0, 1, -1, 7, -7, 1 << 29, -(1 << 29)}) EXPECT_EQ(decode_signed(encode_signed(d)), d);
  EXPECT_EQ(encode_signed(3), 7u);
  EXPECT_EQ(encode_signed(-3), 6u);
}

TEST(AdaptiveBitTest, CountsSaturateAndHalve) {
  AdaptiveBit a;
  for (int i = 0; i < 254; ++i) a.update(false);
  EXPECT_EQ(a.value(), 0xFF01);
  a.update(false);
  EXPECT_EQ(a.value(), 0xFF01);  // 255 against 1 stays
  a.update(true);
  a.update(true);
  EXPECT_EQ(a.value(), 0xFF03);
  a.update(false);  // 255 and 3: jumps to 129 against (3 + 1) / 2
  EXPECT_EQ(a.value(), (129 << 8) | 2);
  // 0x0101 is one against one, floor(256 / 2) = 128; 0xFF01 gives floor(256 * 255 / 256) = 255;
  // 0x01FF gives floor(256 / 256) = 1.
  EXPECT_EQ(PROB_LOOKUP()[0x0101], 128);
  EXPECT_EQ(PROB_LOOKUP()[0xFF01], 255);
  EXPECT_EQ(PROB_LOOKUP()[0x01FF], 1);
}

TEST(CorrectionCoder, HostileBytesDecodeToBoundedNumbers) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    zub::Bytes junk(1 + rng() % 64);
    // One round in three is all 0xFF; the others are random. Only the absence of a crash is
    // checked over the 500 reads.
    for (auto& b : junk) b = static_cast<std::uint8_t>(round % 3 == 0 ? 0xFF : rng());
    PredictionDecoderCabac dec(junk);
    for (int i = 0; i < 500; ++i) (void)dec.decode_correction(static_cast<K>(rng() % 17));
  }
  // a string of ones asks for huge exponents: saturated, not shifted past 64 bits
  const zub::Bytes ones(64, 0xFF);
  PredictionDecoderCabac dec(ones);
  std::array<AdaptiveBit, 32> prefix, suffix;
  EXPECT_EQ(dec.read_exp_value(prefix, suffix), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace brindlet
