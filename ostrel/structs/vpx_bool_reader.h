// The boolean arithmetic decoder of the coefficient model (RFC 6386 section 7):
// the mirror of VPXBoolWriter. Past the end of the partition's bytes it reads zero
// bytes, which is not an error.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "ostrel/ostrel_error.h"
#include "ostrel/structs/adaptive_bit.h"
#include "ostrel/structs/byte_io.h"

namespace ostrel {

class VPXBoolReader {
  // The top byte of `value` is the RFC coder's 8-bit window; the bits below it
  // are read ahead.
  struct State {
    std::uint64_t value = 0;
    int count = 0;  // valid bits of value, from the top
    std::uint32_t range = 255;
  };

 public:
  // Loads the first bytes and decodes the leading bit, which must be 0
  // (StreamInconsistent "StreamInconsistent" otherwise).
  static Result<VPXBoolReader> create(ByteSource& source);

  // Decodes one decision under `context` and updates the context.
  Result<bool> get(AdaptiveBit& context) {
    const bool bit = get_bit(context);
    OSTREL_TRY(status());
    return bit;
  }

  // The same without a check per decision, for the model's loops: a failed read
  // of the source is kept for status(), and decoding goes on over zero bytes
  // until the caller asks.
  bool get_bit(AdaptiveBit& context) { return decode(state_, context); }

  // The failed read kept by get_bit, once; ok when there was none.
  Result<void> status() {
    if (!failure_) [[likely]] return ok();
    return take_failure();
  }

 private:
  explicit VPXBoolReader(ByteSource& source) : source_(&source) {}

  // Branch-free: the decoded bit is as good as random, so a branch on it would
  // be mispredicted half the time.
  static bool get_with_probability(State& s, std::uint32_t prob) {
    const std::uint32_t split = 1 + (((s.range - 1) * prob) >> 8);
    const std::uint64_t big_split = static_cast<std::uint64_t>(split) << 56;
    const bool bit = s.value >= big_split;
    s.range = bit ? s.range - split : split;
    s.value -= bit ? big_split : 0;
    const int shift = std::countl_zero(static_cast<std::uint8_t>(s.range));
    s.range <<= shift;
    s.value <<= shift;
    s.count -= shift;
    return bit;
  }

  static bool step(State& s, AdaptiveBit& context) {
    const bool bit = get_with_probability(s, PROB_LOOKUP[context]);
    update_adaptive_bit(context, bit);
    return bit;
  }

  bool decode(State& s, AdaptiveBit& context) {
    const bool bit = step(s, context);
    if (s.count < 16) [[unlikely]] refill();
    return bit;
  }

  Result<void> fill();
  // fill() for get_bit: keeps the first failure and stops reading the source.
  void refill();
  OstrelError take_failure();

  ByteSource* source_;
  State state_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  bool at_end_ = false;
  std::optional<OstrelError> failure_;
};

}  // namespace ostrel
