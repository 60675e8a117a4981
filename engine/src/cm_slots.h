// Slots of the hashed context tables.
//
// A table is an array of u32 words in buckets of 32 (128 bytes). A bucket holds
// two slots of 16 words, one cache line each: word 0 is the slot's tag, words
// 1..15 the counters of the 15 binary decisions of one half-byte, addressed by
// the half-byte's bits behind a leading 1. Words are stored XOR kCounterInit,
// so zeroed memory reads as fresh counters under a tag nobody claimed.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cm_primitives.h"

namespace zub_cm {

inline constexpr std::uint32_t kSlotWords = 16;
inline constexpr std::uint32_t kBucketWords = 32;

// The slot of the bucket that holds key x; when neither does, the one whose
// first counter has seen fewer bits (the first on a tie) is claimed for x and
// its counters start afresh.
inline std::uint32_t* choose_slot(std::uint32_t* bucket, std::uint32_t x) {
  const std::uint32_t tag = x ^ kCounterInit;
  if (bucket[0] == tag) return bucket;
  if (bucket[kSlotWords] == tag) return bucket + kSlotWords;
  const std::uint32_t count0 = (bucket[1] ^ kCounterInit) & 1023;
  const std::uint32_t count1 = (bucket[kSlotWords + 1] ^ kCounterInit) & 1023;
  std::uint32_t* slot = count0 > count1 ? bucket + kSlotWords : bucket;
  slot[0] = tag;
  std::fill_n(slot + 1, kSlotWords - 1, 0u);
  return slot;
}

// Counter `nibble` (1..15) of a slot.
inline std::uint32_t slot_counter(const std::uint32_t* slot, std::uint32_t nibble) {
  return slot[nibble] ^ kCounterInit;
}

inline void train_slot(std::uint32_t* slot, std::uint32_t nibble, int y) {
  slot[nibble] = counter_next(slot[nibble] ^ kCounterInit, y, kLimitSlot) ^ kCounterInit;
}

}  // namespace zub_cm
