/*
 * Fills the probability table at start-up: entry (a << 8) | b gets floor(256·a/(a+b)), for example
 * 128 when a = b = 1; entries with a zero count stay 0.
 */
#include "ostrel/structs/adaptive_bit.h"

namespace ostrel {

namespace {
std::array<std::uint8_t, 65536> make_prob_lookup() {
  std::array<std::uint8_t, 65536> table{};
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 1; b < 256; ++b) {
      unsigned p = 256 * a / (a + b);
      if (p < 1) p = 1;
      if (p > 255) p = 255;
      table[(a << 8) | b] = static_cast<std::uint8_t>(p);
    }
  }
  return table;
}
}  // namespace

const std::array<std::uint8_t, 65536> PROB_LOOKUP = make_prob_lookup();

}  // namespace ostrel
