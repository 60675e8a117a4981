#include "pack/chunker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "pack/chunker_internal.h"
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

// The table rebuilt from Python's own MD5: entry i is the first 8 bytes,
// big-endian, of the digest of 64 bytes all equal to i.
TEST(Chunker, GearTableIsTheMd5Construction) {
  const char* script =
      "/usr/bin/python3 -c 'import hashlib\n"
      "for i in range(256): print(hashlib.md5(bytes([i]) * 64).hexdigest()[:16])'";
  FILE* p = ::popen(script, "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  const auto table = gear_table();
  std::size_t at = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::size_t eol = out.find('\n', at);
    ASSERT_NE(eol, std::string::npos) << "python printed only " << i << " entries";
    EXPECT_EQ(std::stoull(out.substr(at, eol - at), nullptr, 16), table[i]) << "entry " << i;
    at = eol + 1;
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(table[0], 0x3b5d3c7d207e37dcull);
  EXPECT_EQ(table[1], 0x784d68ba91123086ull);
  EXPECT_EQ(table[255], 0xaabd2b2a451504e1ull);
}

// Cut points are permanent: new archives deduplicate against chunks of older
// ones only while every build cuts the same bytes alike.
TEST(Chunker, CutPointsArePinned) {
  const auto data = testing::noise(1'500'000, 11);
  std::vector<std::uint64_t> lengths;
  for (const auto& c : split_chunks(data)) lengths.push_back(c.second);
  // worked out apart from this code, by a few lines of Python over the same bytes
  const std::vector<std::uint64_t> expected = {
      46954, 262144, 92367, 114165, 72420, 55641, 88639, 115374,
      51357, 75158, 83743, 57343, 82125, 92156, 51187, 69940,
      76472, 12815};
  EXPECT_EQ(lengths, expected);
}

}  // namespace
}  // namespace pack
