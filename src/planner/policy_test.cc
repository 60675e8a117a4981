/*
 * Tests classify, compress_block, the smart planner and compression_worker. FakeCodecs returns
 * outputs of chosen lengths filled with the codec id, so each branch of the mode rules is reached
 * without real compression, and one codec can be made to fail. A last rule test uses the real
 * codecs to check that each mode's choice decodes back to the block.
 */
#include "planner/policy.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "planner/smart.h"

namespace pack {
namespace {

using zub::Bytes;

Bytes noise(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  // An xorshift generator seeded per call. The +1 keeps the state nonzero for seed 0, and each
  // byte comes from the top half of the state, so the output is repeatable noise.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

Bytes text(std::size_t n) {
  // The tab and newline are not control bytes for is_control, so this text has none.
  const std::string words = "the quick brown fox\tjumps over 12 lazy dogs\n";
  Bytes out;
  while (out.size() < n) out.push_back(static_cast<std::uint8_t>(words[out.size() % words.size()]));
  return out;
}

TEST(Classify, Cases) {
  EXPECT_EQ(classify({}, true, true), kKindData);
  const Bytes small = noise(4095, 1);
  // 4095 bytes of noise fall below the 4096-byte minimum for kind 3, so the executable flag
  // decides.
  EXPECT_EQ(classify(small, true, false), kKindExe);
  EXPECT_EQ(classify(small, false, false), kKindData);
  const Bytes big = noise(65536, 2);
  for (bool exe : {false, true})
    for (bool strict : {false, true}) EXPECT_EQ(classify(big, exe, strict), kKindRaw);
  Bytes t = text(10000);
  EXPECT_EQ(classify(t, false, false), kKindText);
  // With 100 NULs in 10000 bytes, 10000 * 0.01 is not greater than 100, so classify returns data.
  for (std::size_t i = 0; i < 100; ++i) t[i * 100] = 0;  // exactly 1% NUL
  EXPECT_EQ(classify(t, false, false), kKindData);
}

// Codecs whose outputs have chosen lengths (filled with the codec id), so that
// every branch of the rule can be reached; may fail one codec.
class FakeCodecs : public BlockCodecs {
 public:
  std::function<std::size_t(std::uint8_t codec, std::size_t n)> size;
  int fail_codec = -1;
  zub::Result<Bytes> compress(std::uint8_t c, zub::ByteView d) const override {
    if (c == fail_codec) return codec::invalid("injected codec failure");
    // Length comes from size(), and every byte is the codec id.
    return Bytes(size(c, d.size()), c);
  }
  zub::Result<Bytes> zstd(zub::ByteView d, int level) const override {
    if (fail_codec == 1) return codec::invalid("injected codec failure");
    // Level 3 is reported to size() as id 1 and any other level as id 9, so a size function can
    // tell zstd-3 from zstd-9. The xz method never fails.
    return Bytes(size(level == 3 ? 1 : 9, d.size()), 1);
  }
  zub::Result<Bytes> xz(zub::ByteView d, std::uint32_t) const override { return Bytes(size(2, d.size()), 2); }
};

TEST(Policy, RuleByModeAndKind) {
  struct Case {
    Mode mode;
    std::uint8_t kind;
    std::size_t n;
    std::size_t zstd, lzma, cm;
    std::uint8_t want;
  } cases[] = {
      // kind 3: zstd only when it saves 2%, in every mode
      {kMax, kKindRaw, 1000, 980, 1, 1, 0},
      {kFast, kKindRaw, 1000, 979, 1, 1, 1},
      {kSmart, kKindRaw, 1000, 980, 1, 1, 0},
      // fast: a single byte saved is enough
      {kFast, kKindText, 1000, 999, 1, 1, 1},
      {kFast, kKindImage, 1000, 1000, 1, 1, 0},
      // balanced: a tie goes to LZMA2
      {kBalanced, kKindData, 1000, 500, 500, 1, 2},
      {kBalanced, kKindData, 1000, 499, 500, 1, 1},
      // max, whole block: a tie of LZMA2 and CM goes to LZMA2 unless zstd is shorter
      {kMax, kKindData, 1000, 600, 500, 500, 2},
      {kMax, kKindData, 1000, 499, 500, 500, 1},
      {kMax, kKindData, 1000, 600, 500, 499, 3},
      // nothing shrinks: stored
      {kMax, kKindText, 1000, 1000, 1000, 1001, 0},
      {kBalanced, kKindText, 1000, 1000, 1001, 1, 0},
  };
  for (const auto& c : cases) {
    FakeCodecs f;
    // Sizes depend only on the codec id; any other id gives 0.
    f.size = [&](std::uint8_t id, std::size_t) { return id == 1 ? c.zstd : id == 2 ? c.lzma : id == 3 ? c.cm : 0; };
    const Bytes data(c.n, 7);
    auto r = compress_block(c.mode, c.kind, data, f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->codec, c.want) << int(c.mode) << " " << int(c.kind) << " " << c.zstd;
    // Under codec 0 the stored bytes must equal the input.
    if (r->codec == 0) {
      EXPECT_EQ(r->stored, data);
    }
  }
}

TEST(Policy, MaxModeSamplesLargeBlocks) {
  // count calls by input length to see which blocks were judged on a sample
  for (std::size_t n : {std::size_t{2'097'152}, std::size_t{2'097'153}}) {
    std::vector<std::pair<std::uint8_t, std::size_t>> calls;
    std::mutex m;
    FakeCodecs f;
    f.size = [&](std::uint8_t id, std::size_t len) {
      std::lock_guard l(m);
      calls.push_back({id, len});
      return id == 3 ? len / 10 : len / 2;  // CM far better: CM alone on the whole block
    };
    const Bytes data(n, 1);
    auto r = compress_block(kMax, kKindData, data, f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->codec, 3);
    if (n == 2'097'152) {
      // Whole block: LZMA2, CM, then zstd, each once on the full input.
      EXPECT_EQ(calls, (decltype(calls){{2, n}, {3, n}, {1, n}}));
    } else {
      // The 1 MiB sample goes through CM, then LZMA2. CM's tenth is under 95% of LZMA2's half, so
      // only CM runs on the whole block, followed by zstd.
      EXPECT_EQ(calls, (decltype(calls){{3, 1'048'576}, {2, 1'048'576}, {3, n}, {1, n}}));
    }
  }
}

TEST(Policy, CodecErrorsEndTheRule) {
  for (Mode mode : {kFast, kBalanced, kSmart, kMax}) {
    FakeCodecs f;
    f.size = [](std::uint8_t, std::size_t n) { return n / 2; };
    // Every mode reaches zstd: fast and max through compress, balanced after LZMA2 succeeds, and
    // smart through the zstd method. Each must therefore return the injected error.
    f.fail_codec = 1;
    auto r = compress_block(mode, kKindText, Bytes(5000, 3), f);
    ASSERT_FALSE(r.ok()) << int(mode);
    EXPECT_EQ(r.error().message(), "injected codec failure");
  }
}

TEST(Smart, SampleAndStoreOnlyContender) {
  const Bytes exact(262'144, 1);
  // A block of exactly 256 KiB is its own sample.
  EXPECT_EQ(planner::smart_sample(exact).size(), 262'144u);
  Bytes big(262'145);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i / 65536);
  const Bytes s = planner::smart_sample(big);
  ASSERT_EQ(s.size(), 262'144u);
  // q is 196609 / 3, rounded down to 65536, so the pieces start at 0, 65536, 131072 and 196608.
  // Their first bytes are 0 to 3.
  const std::size_t q = (262'145 - 65'536) / 3;
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(s[k * 65536], big[k * q]);

  // nothing compresses: store is the only contender
  FakeCodecs f;
  // Every output is 100 bytes longer than its input, so the result is the stored copy.
  f.size = [](std::uint8_t, std::size_t n) { return n + 100; };
  auto r = compress_block(kSmart, kKindData, exact, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->codec, 0);
  EXPECT_EQ(r->stored, exact);
}

TEST(Smart, EstimatesFollowTheProfile) {
  FakeCodecs f;
  // zstd-9 (id 9) gives a quarter, xz (id 2) a fifth, and everything else a half.
  f.size = [](std::uint8_t id, std::size_t n) { return id == 9 ? n / 4 : id == 2 ? n / 5 : n / 2; };
  const Bytes block(1'000'000, 5);
  const Bytes sample = planner::smart_sample(block);
  const Bytes z3(500'000, 1);
  // The 1,000,000-byte block is sampled as four 64 KiB pieces, so scale is the block size over
  // 262144.
  const double scale = 1'000'000.0 / 262'144.0;
  auto est = planner::estimate(planner::smart_profile(), block, sample, z3, scale, 0.5, 1.0, f);
  ASSERT_TRUE(est.ok());
  ASSERT_EQ(est->size(), 4u);
  // Store and zstd-3 are taken from the block and the given whole output, unscaled.
  EXPECT_EQ((*est)[0].size, 1'000'000.0);
  EXPECT_EQ((*est)[1].size, 500'000.0);
  // zstd-9 on the sample gives 262144 / 4 = 65536 bytes, which is scaled up and then halved by the
  // correction.
  EXPECT_DOUBLE_EQ((*est)[2].size, 65'536.0 * scale * 0.5);
  EXPECT_DOUBLE_EQ((*est)[3].size, double(262'144 / 5) * scale * 0.5);
  // lzma2 adds 1 MB at 2 MB/s = 0.5 s times the compress weight 65536, and 1 MB at 20 MB/s = 0.05
  // s times the decompress weight 262144.
  EXPECT_DOUBLE_EQ((*est)[3].cost, (*est)[3].size + 0.5 * 65'536.0 + 0.05 * 262'144.0);
}

// Real codecs: every mode's choice decodes back to the block.
TEST(Policy, RealCodecsRoundTrip) {
  Bytes mixed = text(300'000);
  const Bytes n = noise(100'000, 9);
  mixed.insert(mixed.end(), n.begin(), n.end());
  for (Mode mode : {kFast, kBalanced, kSmart, kMax}) {
    for (std::uint8_t kind : {kKindText, kKindRaw}) {
      const Bytes& data = kind == kKindRaw ? n : mixed;
      if (mode == kMax && kind == kKindText) continue;  // context mixing is slow; covered by the pack tests
      auto r = compress_block(mode, kind, data, default_codecs());
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto back = codec::decompress(r->codec, r->stored, data.size());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, data);
      // Noise of kind 3 must end stored, and text must shrink in every mode tested.
      EXPECT_TRUE(kind != kKindRaw || r->codec == 0);
      EXPECT_TRUE(kind != kKindText || r->stored.size() < data.size());
    }
  }
}

TEST(Worker, SendsEveryJobAndCarriesErrors) {
  // At most two jobs queue. done is unbounded with two sending ends, one per worker, so recv ends
  // only after both workers drop theirs.
  Channel<Job> jobs(2);
  Channel<Done> done(0, 2);
  FakeCodecs f;
  f.size = [](std::uint8_t, std::size_t n) { return n / 2; };
  // Codec 2 fails: balanced jobs fail at LZMA2, while the fast worker, which uses only zstd,
  // succeeds. Which worker takes which job varies.
  f.fail_codec = 2;
  std::thread a([&] { compression_worker(kBalanced, jobs, done, f); done.drop_sender(); });
  std::thread b([&] { compression_worker(kFast, jobs, done, f); done.drop_sender(); });
  for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(jobs.send(Job{Bytes(100, 1), i, kKindText}));
  // Dropping the only job sender lets each worker's recv return none once the queue is empty.
  jobs.drop_sender();
  std::vector<bool> seen(6);
  while (auto d = done.recv()) {
    seen[d->seq] = true;
    EXPECT_EQ(d->raw, 100u);
    if (!d->stored.ok()) {
      EXPECT_EQ(d->stored.error().message(), "injected codec failure");
    }
  }
  a.join();
  b.join();
  // Every seq arrives, whether it failed or not.
  EXPECT_EQ(seen, std::vector<bool>(6, true));
}

}  // namespace
}  // namespace pack
