/*
 * Tests that secrets leave no copy behind: RecordingAllocator sits under ZeroingAllocator as its
 * Base and keeps a copy of each block as it is freed, after ZeroingAllocator has wiped it;
 * SecretKey is checked for zeroing in its destructor and for comparison over all 32 bytes.
 */
#include "backup/crypto/secret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace backup::crypto {
namespace {

// Records what each block held at the moment it was handed back.
std::vector<std::vector<std::uint8_t>>& returned_blocks() {
  // A function-local static shared by every RecordingAllocator type; the test clears it first so
  // earlier runs cannot leak in.
  static std::vector<std::vector<std::uint8_t>> blocks;
  return blocks;
}

template <class T>
struct RecordingAllocator {
  using value_type = T;
  RecordingAllocator() = default;
  template <class U>
  RecordingAllocator(const RecordingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
    returned_blocks().emplace_back(bytes, bytes + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const RecordingAllocator<U>&) const { return true; }
};

TEST(SecretBytes, EveryBlockIsZeroedOverItsWholeCapacityOnGrowthAndRelease) {
  returned_blocks().clear();
  {
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t, RecordingAllocator<std::uint8_t>>> v;
    v.reserve(8);
    for (int i = 0; i < 100; ++i) v.push_back(0xA5);  // several reallocations
    v.resize(100);
  }
  // Starting at 8 and growing to 100 bytes forces reallocations, and leaving the block releases
  // the last one, hence at least three returned blocks.
  ASSERT_GE(returned_blocks().size(), 3u);
  for (const auto& block : returned_blocks()) {
    for (std::uint8_t b : block) ASSERT_EQ(b, 0);
  }
}

TEST(SecretKey, DestructorZeroesTheKeyInPlace) {
  // Placement new into raw storage lets the test read the very bytes the key occupied after its
  // destructor has run.
  alignas(Key32) std::uint8_t storage[sizeof(Key32)];
  auto* k = new (storage) Key32();
  for (std::size_t i = 0; i < Key32::size(); ++i) (*k)[i] = static_cast<std::uint8_t>(i + 1);
  k->~Key32();
  for (std::uint8_t b : storage) EXPECT_EQ(b, 0);
}

TEST(SecretKey, EqualsComparesEveryByte) {
  Key32 a, b;
  EXPECT_TRUE(a.equals(b));
  b[31] = 1;
  EXPECT_FALSE(a.equals(b));
  a[31] = 1;
  EXPECT_TRUE(a.equals(b));
}

}  // namespace
}  // namespace backup::crypto
