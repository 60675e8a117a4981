// The boolean arithmetic encoder of the coefficient model: the VP8 coder of
// RFC 6386 section 7, started as if one 0 bit had been coded at probability 128
// and finished with only the pending bits (padded to a byte), no trailing zeros.
//
// `low` holds, from the top: zero bits, a marker 1, a carry bit, then the pending
// output bits; 6 whole bytes move out once more than 48 are pending. Bytes that a
// later carry can still change are held back until the row flush or the finish.
// One writer belongs to one partition's job.
#pragma once

#include <bit>
#include <cstdint>

#include "ostrel/ostrel_error.h"
#include "ostrel/structs/adaptive_bit.h"
#include "ostrel/structs/byte_io.h"
#include "util/bytes.h"

namespace ostrel {

class VPXBoolWriter {
 public:
  explicit VPXBoolWriter(ByteSink& sink) : sink_(sink) { buffer_.reserve(1 << 16); }

  // The coder's registers; the model's loops code on a local copy (begin,
  // encode, end), which stays in registers where the members could not.
  struct State {
    std::uint64_t low;
    std::uint32_t range;
  };
  State begin() const { return {low_, range_}; }
  void end(const State& s) {
    low_ = s.low;
    range_ = s.range;
  }

  void encode(State& s, bool bit, AdaptiveBit& context) {
    const std::uint32_t prob = PROB_LOOKUP[context];
    const std::uint32_t split = 1 + (((s.range - 1) * prob) >> 8);
    update_adaptive_bit(context, bit);
    // without a branch on the bit, which is as good as random
    s.low += bit ? split : 0;
    s.range = bit ? s.range - split : split;
    // the range stays in 1..255 (the split is at least 1 and below the range)
    const int shift = __builtin_clz(s.range) - 24;
    s.range <<= shift;
    s.low <<= shift;
    if (s.low >= (std::uint64_t{1} << 57)) [[unlikely]] s.low = emit_six_bytes(s.low);
  }

  // Codes one decision under `context` and updates the context.
  void put(bool bit, AdaptiveBit& context) {
    State s = begin();
    encode(s, bit, context);
    end(s);
  }

  // Hands on every byte no carry can reach any more.
  Result<void> flush_row();
  // Writes the pending bits and hands on everything; the writer is then spent.
  Result<void> finish();

 private:
  // Moves six bytes of `low` out; the rest of it.
  [[gnu::noinline]] std::uint64_t emit_six_bytes(std::uint64_t low);

  zub::Bytes buffer_;
  std::uint64_t low_ = 0x200;
  std::uint32_t range_ = 128;
  ByteSink& sink_;
};

// Adds one to the coded bytes: trailing FF bytes become 00 and the byte before
// them is incremented.
void carry(zub::Bytes& coded);
// Appends the 6 most significant bytes of `word`, most significant first.
void put_6bytes(zub::Bytes& coded, std::uint64_t word);

}  // namespace ostrel
