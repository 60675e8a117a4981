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
 public:
  // The top byte of `value` is the RFC coder's 8-bit window; the bits below it
  // are read ahead, and the bits past `count` are zero.
  struct State {
    std::uint64_t value = 0;
    int count = 0;  // valid bits of value, from the top
    std::uint32_t range = 255;
  };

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
  bool get_bit(AdaptiveBit& context) {
    State s = state_;
    const bool bit = decode(s, context);
    state_ = s;
    return bit;
  }

  // For the tightest loops: take the state into a local with begin(), decode
  // with decode(), give it back with end() before anything else uses the reader.
  // The local stays in registers, which the member cannot across a refill.
  State begin() const { return state_; }
  void end(const State& s) { state_ = s; }
  bool decode(State& s, AdaptiveBit& context) {
    const bool bit = step(s, context);
    if (s.count < 16) [[unlikely]] s = refilled(s);
    return bit;
  }

  // The failed read kept by get_bit, once; ok when there was none.
  Result<void> status() {
    if (!failure_) [[likely]] return ok();
    return take_failure();
  }

 private:
  explicit VPXBoolReader(ByteSource& source) : source_(&source) {}

  static bool get_with_probability(State& s, std::uint32_t prob) {
    const std::uint32_t split = 1 + (((s.range - 1) * prob) >> 8);
    const std::uint64_t big_split = static_cast<std::uint64_t>(split) << 56;
    const bool bit = s.value >= big_split;
    s.range = bit ? s.range - split : split;
    s.value -= bit ? big_split : 0;
    // the range stays in 1..255 (the split is at least 1 and below the range)
    const int shift = __builtin_clz(s.range) - 24;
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

  // `s` with more bytes read ahead (count above 56), from the buffer eight at a
  // time while it holds them.
  [[gnu::noinline]] State refilled(State s);

  Result<void> fill(State& s);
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
