#include "backup/chunker/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace backup::chunker {
namespace {

// A source over memory that hands out at most `step` bytes per read.
class MemorySource : public ByteSource {
 public:
  MemorySource(zub::ByteView data, std::size_t step) : data_(data), step_(step) {}
  zub::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  zub::ByteView data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

class FailingSource : public ByteSource {
 public:
  zub::Result<std::size_t> read(std::span<std::uint8_t>) override { return zub::Error::other("disk on fire"); }
};

std::vector<std::size_t> chunk_lengths(const Gear& gear, ChunkSizes sizes, zub::ByteView data, std::size_t step,
                                       zub::Bytes* joined = nullptr) {
  MemorySource src(data, step);
  Chunker c(gear, sizes);
  c.start(src);
  std::vector<std::size_t> out;
  for (;;) {
    auto chunk = c.next_chunk();
    EXPECT_TRUE(chunk.ok());
    if (!chunk.ok() || !chunk->has_value()) break;
    out.push_back((*chunk)->size());
    if (joined) joined->insert(joined->end(), (*chunk)->begin(), (*chunk)->end());
  }
  return out;
}

Gear filled(std::uint64_t v) {
  Gear g;
  g.table.fill(v);
  return g;
}

constexpr ChunkSizes kSmall{64, 256, 1024};  // k = 8

TEST(Chunker, GearOfZerosCutsRightAfterMin) {
  const zub::Bytes data(3000, 7);
  // h stays 0, so the first hashed byte cuts; the tail is whatever remains
  std::vector<std::size_t> want(3000 / 65, 65);
  want.push_back(3000 % 65);
  EXPECT_EQ(chunk_lengths(filled(0), kSmall, data, 1 << 20), want);
}

TEST(Chunker, NoCutPositionGivesMaxChunksThenTheRest) {
  const zub::Bytes data(2500, 1);
  // h = 2h + 2^63 stays 2^63 from the first step on
  EXPECT_EQ(chunk_lengths(filled(1ull << 63), kSmall, data, 1 << 20), (std::vector<std::size_t>{1024, 1024, 452}));
}

TEST(Chunker, ShortSourcesAreOneChunk) {
  for (std::size_t n : {0u, 1u, 64u}) {
    const zub::Bytes data(n, 9);
    const auto lens = chunk_lengths(filled(0), kSmall, data, 7);
    if (n == 0) {
      EXPECT_TRUE(lens.empty());
    } else {
      EXPECT_EQ(lens, std::vector<std::size_t>{n});
    }
  }
}

// gear[0] = 2^63 keeps h at 2^63 over zero bytes (never a cut); gear[1] = c
// then sets h to c exactly, and the closing byte 2 (gear 2^63) makes h = 2c +
// 2^63, no cut. With c = 2^(63-k) only the loose test (top k-1 bits) passes;
// with c = 2^(62-k) the strict one (top k+1 bits) passes too. No cut at the
// byte 1 shows as one chunk of the whole data.
TEST(Chunker, StrictBelowAvgLooseFromAvg) {
  struct Case {
    std::uint64_t c;
    std::size_t pos;   // position of the single byte 1
    std::size_t len;   // data length
    std::size_t want;  // first chunk's length
  };
  const Case cases[] = {
      {1ull << 55, 100, 102, 102},  // loose-only value before avg: no cut there
      {1ull << 55, 300, 302, 301},  // the same value from avg on: cut after it
      {1ull << 54, 100, 102, 101},  // strict value before avg: cut
      {1ull << 54, 255, 257, 256},  // the last strict position
      {1ull << 55, 255, 257, 257},  // ... which a loose-only value does not pass
      {1ull << 55, 256, 258, 257},  // the first loose position
      {1ull << 54, 30, 200, 200},   // below min the byte is not hashed
      {1ull << 54, 64, 66, 65},     // the first hashed byte
  };
  for (const auto& c : cases) {
    Gear g = filled(1ull << 63);
    g.table[1] = c.c;
    zub::Bytes data(c.len, 0);
    data[c.pos] = 1;
    data[c.len - 1] = 2;
    const auto lens = chunk_lengths(g, kSmall, data, 1 << 20);
    ASSERT_FALSE(lens.empty());
    EXPECT_EQ(lens[0], c.want) << "c=" << c.c << " pos=" << c.pos;
  }
}

// The rule as written, over a whole buffer, for comparison.
std::vector<std::size_t> reference_cuts(const Gear& gear, ChunkSizes s, zub::ByteView data) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  const unsigned k = static_cast<unsigned>(std::countr_zero(s.avg));
  while (at < data.size()) {
    const std::size_t len = data.size() - at;
    std::size_t cut = len;
    if (len > s.min) {
      const std::size_t limit = std::min<std::size_t>(s.max, len);
      std::uint64_t h = 0;
      cut = limit;
      for (std::size_t i = s.min; i < limit; ++i) {
        h = (h << 1) + gear.table[data[at + i]];
        const bool strict = i < s.avg;
        if (strict ? (h >> (63 - k)) == 0 : (h >> (65 - k)) == 0) {
          cut = i + 1;
          break;
        }
      }
    }
    out.push_back(cut);
    at += cut;
  }
  return out;
}

TEST(Chunker, MatchesTheRuleWhateverTheReadSizes) {
  crypto::Key32 key;
  key[5] = 42;
  const Gear gear = Gear::make(key);
  std::mt19937_64 rng(7);
  zub::Bytes data(600000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const ChunkSizes sizes{512, 4096, 16384};
  const auto want = reference_cuts(gear, sizes, data);
  ASSERT_GT(want.size(), 40u);
  for (std::size_t step : {1u << 20, 65536u, 4099u, 1u}) {
    if (step == 1) data.resize(50000);  // one byte a read is slow; a prefix is enough
    zub::Bytes joined;
    const auto got = chunk_lengths(gear, sizes, data, step, &joined);
    EXPECT_EQ(got, reference_cuts(gear, sizes, data)) << "step " << step;
    EXPECT_EQ(joined, data);
  }
}

TEST(Chunker, InsertedByteChangesOnlyNearbyChunks) {
  crypto::Key32 key;
  const Gear gear = Gear::make(key);
  std::mt19937_64 rng(11);
  zub::Bytes data(400000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const ChunkSizes sizes{256, 2048, 8192};
  zub::Bytes edited = data;
  edited.insert(edited.begin() + 200000, 0x5a);
  auto split = [&](const zub::Bytes& d) {
    std::vector<zub::Bytes> out;
    std::size_t at = 0;
    for (std::size_t n : reference_cuts(gear, sizes, d)) {
      out.emplace_back(d.begin() + at, d.begin() + at + n);
      at += n;
    }
    return out;
  };
  const auto a = split(data), b = split(edited);
  std::size_t shared = 0;
  for (const auto& c : b) shared += std::count(a.begin(), a.end(), c) > 0;
  EXPECT_GE(shared + 3, b.size());
}

TEST(Chunker, OneChunkerCutsSourcesInTurn) {
  const Gear g = filled(1ull << 63);  // no cut points: max-sized chunks
  Chunker c(g, kSmall);
  const zub::Bytes big(2500, 1), small(10, 2);
  for (const zub::Bytes* data : {&big, &small, &big}) {
    MemorySource src(*data, 333);
    c.start(src);
    std::vector<std::size_t> lens;
    zub::Bytes joined;
    for (;;) {
      auto chunk = c.next_chunk();
      ASSERT_TRUE(chunk.ok());
      if (!chunk->has_value()) break;
      lens.push_back((*chunk)->size());
      joined.insert(joined.end(), (*chunk)->begin(), (*chunk)->end());
    }
    EXPECT_EQ(joined, *data);
    EXPECT_EQ(lens, data == &big ? (std::vector<std::size_t>{1024, 1024, 452}) : std::vector<std::size_t>{10});
  }
}

TEST(Chunker, ReadErrorEndsTheChunking) {
  FailingSource src;
  const Gear zeros = filled(0);
  Chunker c(zeros, kSmall);
  c.start(src);
  auto r = c.next_chunk();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "disk on fire");
}

TEST(Chunker, DifferentGearsCutDifferently) {
  crypto::Key32 a, b;
  b[0] = 1;
  std::mt19937_64 rng(3);
  zub::Bytes data(200000);
  for (auto& x : data) x = static_cast<std::uint8_t>(rng());
  const ChunkSizes sizes{256, 2048, 8192};
  EXPECT_NE(reference_cuts(Gear::make(a), sizes, data), reference_cuts(Gear::make(b), sizes, data));
}

}  // namespace
}  // namespace backup::chunker
