/*
 * Tests the random source through the scoped hook: request sizing, stopping at the first failure,
 * fresh bytes from the operating system, removal of the hook when its scope ends, and a counting
 * stream that carries on across calls.
 */
#include "backup/crypto/random.h"

#include <gtest/gtest.h>

#include <vector>

#include "backup/crypto/testing.h"

namespace backup::crypto {
namespace {

TEST(Random, RequestsAreAtMost256BytesAndCoverTheWholeOutput) {
  std::vector<std::size_t> sizes;
  testing::ScopedRandom hook([&](std::span<std::uint8_t> out) {
    sizes.push_back(out.size());
    for (auto& b : out) b = 0x5A;
    return true;
  });
  std::vector<std::uint8_t> out(700, 0);
  ASSERT_TRUE(fill_random(out).ok());
  // 700 bytes split as 256 + 256 + 188.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 188}));
  for (auto b : out) ASSERT_EQ(b, 0x5A);
}

TEST(Random, AFailedRequestEndsTheCallAtOnceWithoutRetry) {
  int calls = 0;
  testing::ScopedRandom hook([&](std::span<std::uint8_t>) {
    ++calls;
    // Only the second of the four requests for 1024 bytes fails, and the count shows that no third
    // request follows.
    return calls != 2;
  });
  std::vector<std::uint8_t> out(1024);
  const auto r = fill_random(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CryptoError::random_failed());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(to_error(r.error()).message(), "the operating system's random generator failed");
}

TEST(Random, TheOperatingSystemSourceGivesFreshBytes) {
  const auto a = random_bytes(300);
  const auto b = random_bytes(300);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 300u);
  // Two equal 300-byte draws would point to a broken source, since the chance of it by luck is
  // negligible.
  EXPECT_NE(*a, *b);
  const auto k1 = random_key();
  const auto k2 = random_key();
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_FALSE(k1->equals(*k2));
}

TEST(Random, TheHookIsRemovedWithItsScope) {
  {
    testing::ScopedRandom hook(testing::failing_random_after(0));
    EXPECT_FALSE(random_bytes(1).ok());
  }
  EXPECT_TRUE(random_bytes(1).ok());
}

TEST(Random, CountingStreamContinuesAcrossRequests) {
  testing::ScopedRandom hook(testing::counting_random(250));
  const auto a = random_bytes(4);
  const auto b = random_bytes(3);
  EXPECT_EQ(*a, (zub::Bytes{250, 251, 252, 253}));
  // The counter wraps from 255 to 0 and keeps its position between calls.
  EXPECT_EQ(*b, (zub::Bytes{254, 255, 0}));
}

}  // namespace
}  // namespace backup::crypto
