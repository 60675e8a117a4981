#include "brindlet/hash_algorithm.h"

#include <gtest/gtest.h>

namespace brindlet {
namespace {

// CRC-32C one bit at a time, from 0 and without a final inversion.
std::uint32_t crc32c_bitwise(const std::uint8_t* p, int n) {
  std::uint32_t c = 0;
  for (int i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return c;
}

// The sliced lookup must give the very values stored records were made with.
TEST(HashAlgorithm, Crc32cHashIsTheLow16BitsOfCrc32c) {
  EXPECT_EQ(CRC32C_TABLE()[1], 0xF26B8303u);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int round = 0; round < 100'000; ++round) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i + 3));
    if (round < 256) b[0] = b[1] = b[2] = b[3] = static_cast<std::uint8_t>(round);
    ASSERT_EQ(Crc32cHash{}(b), crc32c_bitwise(b, 4) & 0xFFFF) << round;
  }
  // the check value of CRC-32C ("123456789", with its inversions) pins the polynomial
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t byte : check) c = CRC32C_TABLE()[(c ^ byte) & 255] ^ (c >> 8);
  EXPECT_EQ(c ^ 0xFFFFFFFFu, 0xE3069283u);
}

}  // namespace
}  // namespace brindlet
