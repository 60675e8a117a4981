// Buffers for secrets (passwords, keys, recovery-key text) that never leave a
// copy behind: every byte of their storage is overwritten with zeros
// (sodium_memzero) when the buffer is released and before each reallocation.
//
// SecretBytes is a growable buffer; its allocator zeroes the whole capacity on
// every deallocation, which covers both release and growth (the vector copies
// into the new block first, then frees the old one through the allocator).
// SecretKey<N> is a fixed-size key held in place, zeroed by its destructor.
// Neither type prints itself; no secret ever goes into a std::string.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace backup::crypto {

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void wipe(void* p, std::size_t n);

// Zeroes every block over its whole size before handing it back to `Base`
// (a stateless allocator; tests put a recording one there).
template <class T, class Base = std::allocator<T>>
struct ZeroingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ZeroingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  ZeroingAllocator() = default;
  template <class U, class B>
  ZeroingAllocator(const ZeroingAllocator<U, B>&) {}
  T* allocate(std::size_t n) { return Base().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    Base().deallocate(p, n);
  }
  template <class U, class B>
  bool operator==(const ZeroingAllocator<U, B>&) const { return true; }
};

// A growable secret byte buffer.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline SecretBytes secret_copy(zub::ByteView b) { return SecretBytes(b.begin(), b.end()); }

// A fixed-size secret (a key), zero-initialised, zeroed when released.
template <std::size_t N>
class SecretKey {
 public:
  static constexpr std::size_t kSize = N;
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(zub::ByteView b) {
    bytes_.fill(0);
    std::copy_n(b.begin(), std::min(b.size(), N), bytes_.begin());
  }
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  zub::ByteView view() const { return zub::ByteView(bytes_.data(), N); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // Constant-time comparison.
  bool equals(const SecretKey& o) const;

 private:
  std::array<std::uint8_t, N> bytes_;
};

bool constant_time_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

template <std::size_t N>
bool SecretKey<N>::equals(const SecretKey& o) const {
  return constant_time_equal(bytes_.data(), o.bytes_.data(), N);
}

// 32-byte keys: master key, subkeys, key-encryption keys.
using Key32 = SecretKey<32>;

}  // namespace backup::crypto
