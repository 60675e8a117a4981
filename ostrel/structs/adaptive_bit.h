// The adaptive binary context of the coefficient model: two 8-bit counts in one
// u16 (high byte zeros seen, low byte ones seen, both starting at 1), and the
// probability table indexed by the whole u16.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel {

using AdaptiveBit = std::uint16_t;

inline constexpr AdaptiveBit kFreshAdaptiveBit = 0x0101;

// Probability of a 0 in 1/256: floor(256·a/(a+b)) clamped to 1..255; 0 where a
// count is 0 (never used).
extern const std::array<std::uint8_t, 65536> PROB_LOOKUP;

// The count of the coded value grows; a count reaching 255 halves the other one
// unless that is 1 (then the context stays as it is).
inline void update_adaptive_bit(AdaptiveBit& ctx, bool bit) {
  // the common case, a count below 255, without a branch on the bit
  const unsigned count = bit ? ctx & 0xFF : ctx >> 8;
  if (count < 255) [[likely]] {
    ctx = static_cast<AdaptiveBit>(ctx + (bit ? 0x001 : 0x100));
    return;
  }
  unsigned zeros = ctx >> 8;
  unsigned ones = ctx & 0xFF;
  unsigned& c = bit ? ones : zeros;
  unsigned& o = bit ? zeros : ones;
  if (o != 1) {
    c = 129;
    o = (o + 1) >> 1;
  }
  ctx = static_cast<AdaptiveBit>((zeros << 8) | ones);
}

}  // namespace ostrel
