#include "pack/chunker.h"

#include <gtest/gtest.h>

#include "walk/testing.h"

namespace pack {
namespace {

TEST(Chunker, SmallInputs) {
  EXPECT_TRUE(split_chunks({}).empty());
  for (std::size_t n : {std::size_t{1}, std::size_t{16'384}, std::size_t{16'385}}) {
    const auto data = testing::noise(n, 1);
    const auto cuts = split_chunks(data);
    ASSERT_EQ(cuts.size(), 1u) << n;
    EXPECT_EQ(cuts[0], std::make_pair(std::uint64_t{0}, std::uint64_t{n}));
  }
}

TEST(Chunker, BoundsAndCoverage) {
  for (std::uint64_t seed : {1, 2, 3}) {
    const auto data = testing::noise(3'000'000, seed);
    const auto cuts = split_chunks(data);
    std::uint64_t at = 0, sum = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].first, at);
      EXPECT_LE(cuts[i].second, kChunkMax);
      if (i + 1 < cuts.size()) EXPECT_GE(cuts[i].second, kChunkMin);
      at += cuts[i].second;
      sum += cuts[i].second;
    }
    EXPECT_EQ(sum, data.size());
    // normalised chunking keeps the mean near the average size
    const double mean = double(data.size()) / double(cuts.size());
    EXPECT_GT(mean, 40'000.0);
    EXPECT_LT(mean, 100'000.0);
  }
  // a run of one byte value never matches a mask: maximum-size chunks
  const std::vector<std::uint8_t> flat(1'000'000, 0);
  const auto cuts = split_chunks(flat);
  EXPECT_EQ(cuts.front().second, kChunkMax);
}

TEST(Chunker, CutsDependOnlyOnTheChunkStart) {
  auto data = testing::noise(2'000'000, 7);
  const auto whole = split_chunks(data);
  // cutting again from any boundary gives the same following cuts
  const auto from = whole[3].first;
  const auto rest = split_chunks(std::span(data).subspan(from));
  ASSERT_EQ(rest.size(), whole.size() - 3);
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].second, whole[i + 3].second);
  // an edit in one chunk changes the cuts near it only
  data[whole[5].first + 10] ^= 0xFF;
  const auto edited = split_chunks(data);
  std::size_t same = 0;
  for (const auto& c : edited)
    for (const auto& w : whole)
      if (c == w) ++same;
  EXPECT_GE(same, whole.size() - 3);
}

}  // namespace
}  // namespace pack
