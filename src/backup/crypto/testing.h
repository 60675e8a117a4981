// Test helpers of the crypto component, for its own tests and for others'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "backup/crypto/random_internal.h"

namespace backup::crypto::testing {

// Replaces the random source for the life of the object. The function is
// called once per request (at most 256 bytes each) and returns false to fail it.
class ScopedRandom {
 public:
  explicit ScopedRandom(internal::RandomHook h) : previous_(internal::set_random_hook(std::move(h))) {}
  ~ScopedRandom() { internal::set_random_hook(std::move(previous_)); }
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  internal::RandomHook previous_;
};

// A deterministic stream for golden vectors: byte i of everything drawn is
// (seed + i) mod 256, counted across requests.
inline internal::RandomHook counting_random(std::uint8_t seed = 0) {
  return [next = seed](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = next++;
    return true;
  };
}

// Serves `good_requests` requests from the counting stream, then fails.
inline internal::RandomHook failing_random_after(std::size_t good_requests) {
  return [left = good_requests, inner = counting_random()](std::span<std::uint8_t> out) mutable {
    if (left == 0) return false;
    --left;
    return inner(out);
  };
}

}  // namespace backup::crypto::testing
