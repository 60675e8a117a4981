/*
 * Checks ReconstructionData's encoding against hand-worked byte strings and checks that read
 * restores an equal record. Fixed cases pin down each field's form and the correction length and
 * body headers. A seeded random test round-trips many parameter sets and expects a trailing byte
 * or any truncation to fail with InvalidCompressedWrapper and no context line. It also reads
 * byte-flipped copies to exercise the bounds checks. A last test sets headers just past their
 * ranges and expects read to refuse them.
 */
#include "brindlet/reconstruction_data.h"

#include <gtest/gtest.h>

#include <random>

namespace brindlet {
namespace {

zub::Bytes encoded(const ReconstructionData& rd) {
  zub::Bytes out;
  rd.encode(out);
  return out;
}

// The bytes of the record after a given prefix of fields of an all-zero record.
TEST(ReconstructionData, AllZeroRecord) {
  const ReconstructionData rd;
  // 21 bytes: two flags, window_bits 04 00, strategy, nice_length 04 00, add policy, u16
  // max_token_count, flag, max_dist_3_matches 04 00, matching type, max_chain and min_len 04 00
  // each, hash tag, block hint, then corrections length 0. Offset 2 is window_bits' header, 7 the
  // add policy, 18 the hash tag and 20 the length.
  const zub::Bytes want = {0x00, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x04, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encoded(rd), want);
  const auto back = ReconstructionData::read(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, rd);
}

TEST(ReconstructionData, FieldEncodings) {
  ReconstructionData rd;
  rd.parameters.window_bits = 15;
  rd.parameters.nice_length = 258;
  rd.parameters.max_chain = 4096;
  rd.parameters.min_len = 0xFFFFFFFF;
  rd.parameters.matching_type = {MatchingType::Lazy, 32, 258};
  rd.parameters.hash_algorithm = {HashAlgorithm::Zlib, 32767, 5};
  // Traced: window_bits 04 0F; nice_length 258 as 02 02 01; Lazy tag 01 with 32 and 258 as u16;
  // max_chain 4096 as 02 00 10; min_len needs 00 and four FF; hash tag 01 with mask FF 7F and
  // shift 04 05.
  const zub::Bytes want = {0x00, 0x00, 0x04, 0x0F, 0x00, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04,
                           0x00, 0x01, 0x20, 0x00, 0x02, 0x01, 0x02, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0x01, 0xFF, 0x7F, 0x04, 0x05, 0x00, 0x00};
  EXPECT_EQ(encoded(rd), want);
  const auto back = ReconstructionData::read(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, rd);
}

TEST(ReconstructionData, CorrectionBodies) {
  struct Case {
    zub::Bytes corrections;
    zub::Bytes tail;  // the bytes after block_type_hint
  };
  // Three 5s use kind 2, header 04, 5 + 30 + 180 = 0xD7. Eight 0x10/0x11 values take header 09 and
  // lo 0x10, and their bits give 0xAA. Five such values are too few for the offset form, so they
  // get header 00 and raw bytes. Two values are copied as they are.
  const std::vector<Case> cases = {
      {{5, 5, 5}, {0x03, 0x04, 0xD7}},
      {{0x10, 0x11, 0x10, 0x11, 0x10, 0x11, 0x10, 0x11}, {0x08, 0x09, 0x10, 0xAA}},
      {{0x10, 0x11, 0x10, 0x11, 0x10}, {0x05, 0x00, 0x10, 0x11, 0x10, 0x11, 0x10}},
      {{7, 200}, {0x02, 7, 200}},
  };
  for (const Case& c : cases) {
    ReconstructionData rd;
    rd.corrections = c.corrections;
    const zub::Bytes e = encoded(rd);
    // 20 is the size of an all-zero record up to its corrections length byte.
    ASSERT_GE(e.size(), 20u + c.tail.size());
    EXPECT_EQ(zub::Bytes(e.end() - c.tail.size(), e.end()), c.tail);
    EXPECT_EQ(e.size(), 20u + c.tail.size());
    const auto back = ReconstructionData::read(e);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->corrections, c.corrections);
  }
  struct Len {
    std::size_t n;
    zub::Bytes prefix;
  };
  // 255 is the first length needing the FF escape; 70000 = 0x11170 needs four bytes, 70 11 01 00.
  for (const Len& l : {Len{254, {0xFE}}, Len{255, {0xFF, 0x06, 0xFF}}, Len{256, {0xFF, 0x04, 0x00, 0x01}},
                       Len{70000, {0xFF, 0x02, 0x70, 0x11, 0x01, 0x00}}}) {
    ReconstructionData rd;
    std::mt19937 rng(static_cast<unsigned>(l.n));
    rd.corrections.resize(l.n);
    for (auto& b : rd.corrections) b = static_cast<std::uint8_t>(rng());
    const zub::Bytes e = encoded(rd);
    EXPECT_EQ(zub::Bytes(e.begin() + 20, e.begin() + 20 + l.prefix.size()), l.prefix) << l.n;
    const auto back = ReconstructionData::read(e);
    ASSERT_TRUE(back.ok()) << l.n;
    EXPECT_EQ(back->corrections, rd.corrections);
  }
}

TEST(ReconstructionData, RoundTripsEveryVariantAndRefusesDamage) {
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    ReconstructionData rd;
    StreamParameters& p = rd.parameters;
    p.matches_to_start_detected = rng() & 1;
    p.very_far_matches_detected = rng() & 1;
    p.window_bits = rng() % 16;
    p.strategy = static_cast<Strategy>(rng() % 4);
    p.nice_length = rng() >> (rng() % 32);
    p.add_policy = {static_cast<AddPolicy::Tag>(rng() % 5), 0};
    if (p.add_policy.tag == AddPolicy::AddFirst || p.add_policy.tag == AddPolicy::AddFirstAndLast)
      p.add_policy.limit = static_cast<std::uint16_t>(rng());
    p.max_token_count = static_cast<std::uint16_t>(rng());
    p.zlib_compatible = rng() & 1;
    p.max_dist_3_matches = rng() >> (rng() % 32);
    if (rng() & 1) p.matching_type = {MatchingType::Lazy, static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng())};
    p.max_chain = rng() >> (rng() % 32);
    p.min_len = rng() >> (rng() % 32);
    p.hash_algorithm.tag = static_cast<HashAlgorithm::Tag>(rng() % 8);
    if (p.hash_algorithm.tag == HashAlgorithm::Zlib) {
      p.hash_algorithm.hash_mask = static_cast<std::uint16_t>(rng());
      p.hash_algorithm.hash_shift = rng() >> (rng() % 32);
    }
    p.block_type_hint = rng() % 4;
    rd.corrections.resize(rng() % 600);
    // Values lie within spread steps of lo and may wrap past 255, so bodies vary in range and
    // packing kind.
    const std::uint32_t spread = 1 + rng() % 256;
    const std::uint8_t lo = static_cast<std::uint8_t>(rng());
    for (auto& b : rd.corrections) b = static_cast<std::uint8_t>(lo + rng() % spread);
    zub::Bytes e = encoded(rd);
    const auto back = ReconstructionData::read(e);
    ASSERT_TRUE(back.ok()) << i;
    ASSERT_EQ(*back, rd) << i;
    // one trailing byte, or any truncation, fails
    e.push_back(0);
    EXPECT_FALSE(ReconstructionData::read(e).ok());
    e.pop_back();
    // rng() % e.size() is always shorter than e, so the fields run out before the record is
    // complete.
    const auto cut = ReconstructionData::read(zub::ByteView(e).first(rng() % e.size()));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().exit_code(), ExitCode::InvalidCompressedWrapper);
    // The error must be Reader's own message with no " at " context line appended.
    EXPECT_EQ(cut.error().message().find("\n at "), std::string::npos);
    // flipped bytes read to something or fail, never beyond the record
    for (int f = 0; f < 4; ++f) {
      zub::Bytes m = e;
      // XOR with 1..255 always changes the chosen byte.
      m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      (void)ReconstructionData::read(m);
    }
  }
}

TEST(ReconstructionData, RefusesOutOfRangeHeaders) {
  const zub::Bytes good = encoded(ReconstructionData{});
  struct Case {
    std::size_t at;
    std::uint8_t value;
  };
  // packed header 5, add policy 5, hash algorithm 8, vector length header 7
  for (const Case c : {Case{2, 5}, Case{7, 5}, Case{7, 11}, Case{18, 8}}) {
    zub::Bytes m = good;
    m[c.at] = c.value;
    EXPECT_FALSE(ReconstructionData::read(m).ok()) << c.at;
  }
  // the corrections length byte becomes FF with a header of 7
  zub::Bytes m(good.begin(), good.end() - 1);
  m.push_back(0xFF);
  m.push_back(7);
  EXPECT_FALSE(ReconstructionData::read(m).ok());
  m.assign(good.begin(), good.end() - 1);
  m.push_back(0xFF);  // a length of 2^32 + ... far beyond the record
  // Header 00 and these eight bytes give a length of 0x7FFFFFFFFFFFFFFF with nothing left, so body
  // refuses it through its len / 8 >= left check before reserving.
  for (std::uint8_t b : {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}) m.push_back(b);
  EXPECT_FALSE(ReconstructionData::read(m).ok());
}

}  // namespace
}  // namespace brindlet
