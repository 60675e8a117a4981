// The model's constants and its detectors, driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cm_mixer.h"
#include "cm_model.h"
#include "cm_primitives.h"
#include "cm_slots.h"

namespace zub_cm {
namespace {

// Drives the model most significant bit first, the order encode and decode use; every byte costs
// eight updates, so feeding n bytes matches a model built for size n.
void feed(Model& m, const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t c : bytes) {
    for (int b = 7; b >= 0; --b) m.update((c >> b) & 1);
  }
}

// A fixed seed gives the same bytes on every run, since std::mt19937 is fully specified; each byte
// keeps only the low 8 bits of one draw.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& c : v) c = static_cast<std::uint8_t>(rng());
  return v;
}

// At i = 0 the formula gives 4096 / (1 + e^8), about 1.37, so the first knot rounds to 1; at i =
// 16 it gives exactly 2048.
TEST(CmPrimitives, KnotsFollowTheLogisticCurve) {
  for (int i = 0; i < 33; ++i) {
    const double expected = 4096.0 / (1.0 + std::exp(-(i - 16) / 2.0));
    EXPECT_EQ(kKnots[i], static_cast<std::int32_t>(std::lround(expected))) << i;
  }
}

TEST(CmPrimitives, SquashAndStretchEndPoints) {
  EXPECT_EQ(squash(0), 2048);
  // -2047 >> 7 is -16 and -2047 & 127 is 1, so the interpolation reads knots 0 and 1: (127 * 1 + 2
  // + 64) >> 7 = 1.
  EXPECT_EQ(squash(-2047), 1);
  EXPECT_EQ(squash(2047), 4095);
  const auto& st = stretch_table().v;
  EXPECT_EQ(st[0], -2047);
  EXPECT_EQ(st[1], -2047);
  EXPECT_EQ(st[2048], 0);
  // The top entry is the smallest stretched value that squashes to 4095, well short of 2047
  // because the curve flattens there.
  EXPECT_EQ(st[4095], 1984);
  for (int p = 1; p < 4096; ++p) {
    ASSERT_LE(st[p - 1], st[p]) << p;
    // the smallest stretched value whose squash reaches p
    ASSERT_GE(squash(st[p]), p) << p;
    if (st[p] > -2047) {
      ASSERT_LT(squash(st[p] - 1), p) << p;
    }
  }
}

TEST(CmPrimitives, ReciprocalsAndCounters) {
  EXPECT_EQ(kRecip[0], 131072u / 3);
  EXPECT_EQ(kRecip[1023], 131072u / 2049);
  // A fresh counter is one half with count 0; ones push it up, the count
  // stops at the limit.
  std::uint32_t v = kCounterInit;
  EXPECT_EQ(counter_p12(v), 2048u);
  std::uint32_t last_p = counter_p12(v);
  for (int i = 0; i < 300; ++i) {
    v = counter_next(v, 1, kLimitSlot);
    EXPECT_GE(counter_p12(v), last_p);
    last_p = counter_p12(v);
  }
  // Three hundred ones leave the count stuck at the slot limit of 255, while the probability keeps
  // rising.
  EXPECT_EQ(v & 1023, kLimitSlot);
  EXPECT_GT(counter_p12(v), 4000u);
  // The first update moves two thirds of the way: 2^21 + (43690 * 2^21) >> 16.
  const std::uint32_t once = counter_next(kCounterInit, 0, kLimitDirect);
  // With y = 0 the target is 0, so the value is 2097152 - 43690 * 32 = 699072, about one third of
  // the range.
  EXPECT_EQ(once >> 10, 2097152u - ((43690ull * 2097152u) >> 16));
  EXPECT_EQ(once & 1023, 1u);
}

TEST(CmPrimitives, LengthBuckets) {
  // The cases sit on both edges of several bucket ranges, so moving any boundary fails a case;
  // every length from 512 up shares bucket 31.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0},   {1, 1},   {15, 15}, {16, 16}, {19, 16},  {20, 17},   {31, 19},
      {32, 20}, {39, 20}, {63, 23}, {64, 24}, {127, 24}, {128, 25}, {511, 30},
      {512, 31}, {575, 31}, {65535, 31}};
  for (const auto& [len, bucket] : cases) EXPECT_EQ(length_bucket(len), bucket) << len;
}

TEST(CmSlots, ThirdKeyEvictsTheLessUsedSlot) {
  // A zeroed bucket reads, through the XOR with kCounterInit, as two unclaimed slots whose first
  // counters have count 0.
  std::vector<std::uint32_t> bucket(kBucketWords, 0);
  std::uint32_t* a = choose_slot(bucket.data(), 111);
  EXPECT_EQ(a, bucket.data());  // a tie claims the first slot
  // Training counter 1 gives slot a a count of 1, which is the count choose_slot compares when it
  // must evict.
  train_slot(a, 1, 1);
  std::uint32_t* b = choose_slot(bucket.data(), 222);
  EXPECT_EQ(b, bucket.data() + kSlotWords);  // the first has seen more
  // Finding a key that is already held returns its slot without clearing it, so the count of 1
  // survives.
  EXPECT_EQ(choose_slot(bucket.data(), 111), a);
  EXPECT_EQ(slot_counter(a, 1) & 1023, 1u);
  train_slot(b, 1, 0);
  train_slot(b, 1, 0);
  // 333 gives up the first slot (count 1 < 2) and starts with fresh counters
  std::uint32_t* c = choose_slot(bucket.data(), 333);
  EXPECT_EQ(c, a);
  // choose_slot zeroes the evicted counters, and zero reads back as kCounterInit.
  EXPECT_EQ(slot_counter(c, 1), kCounterInit);
  EXPECT_EQ(choose_slot(bucket.data(), 222), b);
}

TEST(CmModel, FirstProbabilityComesFromTheConstructedState) {
  for (int version = 1; version <= 3; ++version) {
    Model m(1, 1, version);
    EXPECT_NE(m.pr(), 2048) << version;
  }
  // In version 3 only the bias input (256, weight one quarter) is non-zero,
  // and both maps start on the identity curve.
  EXPECT_EQ(Model(1, 1, 3).pr(), squash(64));
}

TEST(CmModel, ProbabilityStaysInsideTheOpenRange) {
  // 20000 bytes of 0xFF make exactly 8 x size updates, the full run the model is built for.
  Model m(1, 20000, 3);
  for (int i = 0; i < 20000 * 8; ++i) {
    ASSERT_GE(m.pr(), 1);
    ASSERT_LE(m.pr(), 4095);
    m.update(1);
  }
  EXPECT_GE(m.pr(), 4000);
}

std::vector<std::uint8_t> records(int count) {
  std::vector<std::uint8_t> v;
  for (int r = 0; r < count; ++r) {
    v.push_back('X');
    v.insert(v.end(), 9, 'a');
  }
  return v;
}

TEST(CmModel, RecordLengthNeedsMoreThanSixteenRepeats) {
  // 'X' every 10 bytes: the fifth X shows four equal gaps (the candidate),
  // each later one repeats it; the 17th repeat, at X number 22, adopts it.
  Model m(1, 1000, 3);
  feed(m, records(21));
  EXPECT_EQ(m.record_length(), 0u);
  feed(m, {'X'});
  EXPECT_EQ(m.record_length(), 10u);
  feed(m, std::vector<std::uint8_t>(200, 'z'));  // never returns to 0
  EXPECT_EQ(m.record_length(), 10u);
}

TEST(CmModel, RepeatedByteNeverSetsARecordLength) {
  Model m(1, 500, 3);
  feed(m, std::vector<std::uint8_t>(500, 'q'));
  EXPECT_EQ(m.record_length(), 0u);
}

std::vector<std::uint8_t> ihdr(std::uint32_t width, std::uint32_t height, int depth, int colour,
                               int interlace) {
  // The PNG signature, then the IHDR chunk length 13 and type; no chunk CRC follows the fields.
  std::vector<std::uint8_t> v = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores width and height big-endian.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(width >> s));
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(height >> s));
  v.push_back(static_cast<std::uint8_t>(depth));
  v.push_back(static_cast<std::uint8_t>(colour));
  v.push_back(0);
  v.push_back(0);
  v.push_back(static_cast<std::uint8_t>(interlace));
  return v;
}

TEST(CmModel, ImageHeadersThatAreNotTakenLeaveImagesOff) {
  struct Case {
    const char* name;
    std::uint32_t width;
    int depth;
    int colour;
    int interlace;
  };
  const Case cases[] = {{"width 0", 0, 8, 2, 0},
                        {"depth 3", 10, 3, 2, 0},
                        {"colour 1", 10, 8, 1, 0},
                        {"interlaced", 10, 8, 2, 1},
                        {"row too wide", 0x200000, 16, 6, 0}};
  for (const Case& c : cases) {
    Model m(1, 400, 3);
    feed(m, ihdr(c.width, 4, c.depth, c.colour, c.interlace));
    feed(m, random_bytes(300, 1));
    EXPECT_FALSE(m.image_active()) << c.name;
    EXPECT_EQ(m.image_stride(), 0u) << c.name;
    EXPECT_EQ(m.image_budget(), 0u) << c.name;
  }
}

TEST(CmModel, ImageContextsFollowTheHeaderAndItsBudget) {
  // 10 pixels of RGB8: 30 bytes a row plus the filter byte.
  const auto header = ihdr(10, 4, 8, 2, 0);
  // Four rows of 31 bytes plus 65536, counted from the end of the header.
  const std::uint64_t budget = 31 * 4 + 65536;
  Model m(1, header.size() + budget + 10, 3);
  feed(m, header);
  EXPECT_EQ(m.image_stride(), 31u);
  EXPECT_EQ(m.image_budget(), budget);
  EXPECT_FALSE(m.image_active());
  // active once pos exceeds twice the stride
  std::uint64_t pos = header.size();
  // The header is 29 bytes, so bytes go in until pos reaches 63, just past 2 * 31.
  while (pos <= 62) {
    EXPECT_FALSE(m.image_active()) << pos;
    feed(m, {static_cast<std::uint8_t>(pos)});
    ++pos;
  }
  EXPECT_TRUE(m.image_active());
  // 34 bytes have gone in since the header, so this leaves exactly one byte of the 65660 budget.
  feed(m, random_bytes(budget - (pos - header.size()) - 1, 2));
  EXPECT_TRUE(m.image_active());
  feed(m, {0});
  EXPECT_FALSE(m.image_active());
  EXPECT_EQ(m.image_budget(), 0u);
}

TEST(CmModel, VersionOneHasNoImageDetector) {
  Model m(1, 200, 1);
  feed(m, ihdr(10, 4, 8, 2, 0));
  feed(m, random_bytes(100, 3));
  EXPECT_EQ(m.image_stride(), 0u);
  EXPECT_FALSE(m.image_active());
}

TEST(CmMatch, FollowsARepetitionAndDropsItAfterNineMisses) {
  const auto block = random_bytes(1000, 4);
  Model m(1, 3000, 3);
  feed(m, std::vector<std::uint8_t>(block.begin(), block.begin() + 5));
  // Five bytes are fewer than min_len, so no match starts even though they are later repeated.
  EXPECT_FALSE(m.match_a().is_active());  // fewer than min_len bytes
  feed(m, std::vector<std::uint8_t>(block.begin() + 5, block.end()));
  // The first copy of random data has nothing earlier to match.
  EXPECT_FALSE(m.match_a().is_active());
  feed(m, std::vector<std::uint8_t>(block.begin(), block.begin() + 6));
  EXPECT_TRUE(m.match_a().is_active());
  EXPECT_EQ(m.match_a().length(), 6u);
  EXPECT_FALSE(m.match_b().is_active());
  feed(m, std::vector<std::uint8_t>(block.begin() + 6, block.end()));
  EXPECT_EQ(m.match_a().length(), 1000u);
  EXPECT_EQ(m.match_b().length(), 1000u);
  // 1000 is where the second copy starts in history, so the byte predicted next is block[0]; the
  // loop below contradicts block[i] with its complement.
  EXPECT_EQ(m.match_a().match_position(), 1000u);
  // contradict the predicted bytes: the match keeps following with length 0
  for (std::uint32_t i = 0; i < 9; ++i) {
    EXPECT_TRUE(m.match_a().is_active()) << i;
    feed(m, {static_cast<std::uint8_t>(block[i] ^ 0xFF)});
    EXPECT_EQ(m.match_a().length(), 0u);
    EXPECT_EQ(m.match_a().misses(), i + 1);
  }
  EXPECT_FALSE(m.match_a().is_active());
}

}  // namespace
}  // namespace zub_cm
