// The boolean coder against a plain decoder written here from RFC 6386 section 7,
// and the adaptive contexts' rules.
#include <gtest/gtest.h>

#include <random>

#include "ostrel/structs/adaptive_bit.h"
#include "ostrel/structs/vpx_bool_reader.h"
#include "ostrel/structs/vpx_bool_writer.h"

namespace ostrel {
namespace {

// RFC 6386 7.3, with zero bytes past the end of the data.
class RfcBoolDecoder {
 public:
  explicit RfcBoolDecoder(zub::ByteView data) : data_(data) {
    // The RFC's two-byte window: the top byte is compared against the split, and the low byte is
    // read ahead.
    value_ = (next() << 8) | next();
  }
  bool decode(std::uint32_t prob) {
    const std::uint32_t split = 1 + (((range_ - 1) * prob) >> 8);
    const std::uint32_t big_split = split << 8;
    bool bit;
    if (value_ >= big_split) {
      bit = true;
      range_ -= split;
      value_ -= big_split;
    } else {
      bit = false;
      range_ = split;
    }
    // Shifts one bit at a time until the range is back in 128..255, pulling in a byte after every
    // eighth shift.
    while (range_ < 128) {
      value_ <<= 1;
      range_ <<= 1;
      if (++bit_count_ == 8) {
        bit_count_ = 0;
        value_ |= next();
      }
    }
    return bit;
  }

 private:
  // Gives zero past the end, as VPXBoolReader does.
  std::uint32_t next() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  zub::ByteView data_;
  std::size_t pos_ = 0;
  std::uint32_t value_ = 0;
  std::uint32_t range_ = 255;
  int bit_count_ = 0;
};

struct Step {
  unsigned context;
  bool bit;
};

std::vector<Step> random_steps(std::uint32_t seed, std::size_t count, unsigned contexts, unsigned skew) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned c = rng() % contexts;
    // each context leans its own way, so probabilities spread over the whole range
    const bool bit = (rng() % 100) < (c * skew) % 100;
    steps.push_back({c, bit});
  }
  return steps;
}

// Codes the steps with fresh contexts and returns every byte the writer handed to the sink.
zub::Bytes encode(const std::vector<Step>& steps, unsigned contexts) {
  VecSink sink;
  VPXBoolWriter writer(sink);
  std::vector<AdaptiveBit> ctx(contexts, kFreshAdaptiveBit);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    writer.put(steps[i].bit, ctx[steps[i].context]);
    // A row flush every thousand decisions hands bytes over while carries may still be pending.
    if (i % 1000 == 999) EXPECT_TRUE(writer.flush_row().ok());
  }
  EXPECT_TRUE(writer.finish().ok());
  return sink.out;
}

TEST(VpxBoolTest, PlainRfcDecoderReadsTheWriter) {
  for (const auto& [seed, count, contexts, skew] :
       std::vector<std::tuple<std::uint32_t, std::size_t, unsigned, unsigned>>{
           {1, 0, 1, 0}, {2, 1, 1, 50}, {3, 100, 3, 37}, {4, 20000, 17, 13}, {5, 50000, 2, 99}, {6, 30000, 64, 61}}) {
    SCOPED_TRACE(seed);
    const auto steps = random_steps(seed, count, contexts, skew);
    const zub::Bytes bytes = encode(steps, contexts);
    ASSERT_FALSE(bytes.empty());
    // The writer starts as if a 0 had been coded at probability 128, so its first byte is below
    // 0x80.
    EXPECT_LT(bytes[0], 0x80);
    RfcBoolDecoder rfc(bytes);
    EXPECT_FALSE(rfc.decode(128));  // the leading 0 bit
    std::vector<AdaptiveBit> ctx(contexts, kFreshAdaptiveBit);
    for (const Step& s : steps) {
      const bool bit = rfc.decode(PROB_LOOKUP[ctx[s.context]]);
      ASSERT_EQ(bit, s.bit);
      update_adaptive_bit(ctx[s.context], bit);
    }
    // and our own reader agrees
    SpanSource source(bytes);
    auto reader = VPXBoolReader::create(source);
    ASSERT_TRUE(reader.ok());
    std::vector<AdaptiveBit> ctx2(contexts, kFreshAdaptiveBit);
    for (const Step& s : steps) {
      auto bit = reader.value().get(ctx2[s.context]);
      ASSERT_TRUE(bit.ok());
      ASSERT_EQ(bit.value(), s.bit);
    }
    // Both decoders must leave the contexts in the same state as the writer's coding did.
    EXPECT_EQ(ctx, ctx2);
  }
}

TEST(VpxBoolTest, EmptyPartitionIsOneZeroByte) {
  EXPECT_EQ(encode({}, 1), zub::Bytes{0x00});
}

TEST(VpxBoolTest, ReadingPastTheEndGivesZeroBytes) {
  const zub::Bytes bytes = {0x12, 0x34};
  zub::Bytes padded = bytes;
  // The long source holds 62 zero bytes after the same two; 300 decisions run past both ends and
  // must agree.
  padded.resize(64, 0);
  SpanSource a(bytes);
  SpanSource b(padded);
  auto short_reader = VPXBoolReader::create(a);
  auto long_reader = VPXBoolReader::create(b);
  ASSERT_TRUE(short_reader.ok() && long_reader.ok());
  AdaptiveBit ca = kFreshAdaptiveBit;
  AdaptiveBit cb = kFreshAdaptiveBit;
  for (int i = 0; i < 300; ++i) {
    auto x = short_reader.value().get(ca);
    auto y = long_reader.value().get(cb);
    ASSERT_TRUE(x.ok() && y.ok());
    ASSERT_EQ(x.value(), y.value());
  }
}

TEST(VpxBoolTest, FirstByteAtOrAbove0x80Fails) {
  for (const std::uint8_t first : {0x80, 0xC3, 0xFF}) {
    const zub::Bytes bytes = {first, 0x00};
    SpanSource source(bytes);
    auto reader = VPXBoolReader::create(source);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().exit_code(), ExitCode::StreamInconsistent);
    EXPECT_EQ(reader.error().message().substr(0, reader.error().message().find('\n')), "StreamInconsistent");
  }
  // A lone 0x7F is enough, since the rest is read as zeros.
  const zub::Bytes low = {0x7F};
  SpanSource source(low);
  EXPECT_TRUE(VPXBoolReader::create(source).ok());
}

TEST(VpxBoolTest, CarryIntoFfTail) {
  zub::Bytes coded = {0x12, 0x7E, 0xFF, 0xFF};
  // The trailing FF bytes become 00 and 7E becomes 7F; a second carry then raises the last 00.
  carry(coded);
  EXPECT_EQ(coded, (zub::Bytes{0x12, 0x7F, 0x00, 0x00}));
  carry(coded);
  EXPECT_EQ(coded, (zub::Bytes{0x12, 0x7F, 0x00, 0x01}));
  zub::Bytes six;
  // Only the top six bytes of the word are appended; 07 and 08 are dropped.
  put_6bytes(six, 0x0102030405060708ULL);
  EXPECT_EQ(six, (zub::Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(VpxBoolTest, ProbabilitiesAndUpdates) {
  // These values fit a probability of 256 · high / (high + low), bounded to 1..255, where high and
  // low are the context's two bytes, with 0 for 0x0000.
  EXPECT_EQ(PROB_LOOKUP[0x0101], 128);
  EXPECT_EQ(PROB_LOOKUP[0xFF01], 255);
  EXPECT_EQ(PROB_LOOKUP[0x01FF], 1);
  EXPECT_EQ(PROB_LOOKUP[0x0301], 192);
  EXPECT_EQ(PROB_LOOKUP[0x0000], 0);

  // A context at 0xFF01 no longer changes on further 0 bits.
  AdaptiveBit saturated = 0xFF01;
  for (int i = 0; i < 10; ++i) update_adaptive_bit(saturated, false);
  EXPECT_EQ(saturated, 0xFF01);
  // Unlike the saturated 0xFF01 above, 0xFF06 coding a 0 is expected to scale both bytes down, to
  // 129 and 3; 0x05FF coding a 1 below gives 3 and 129 the same way.
  AdaptiveBit halves = 0xFF06;
  update_adaptive_bit(halves, false);
  EXPECT_EQ(halves, (129 << 8) | 3);
  AdaptiveBit ones = 0x05FE;
  update_adaptive_bit(ones, true);
  EXPECT_EQ(ones, 0x05FF);
  update_adaptive_bit(ones, true);
  EXPECT_EQ(ones, (3 << 8) | 129);
}

}  // namespace
}  // namespace ostrel
