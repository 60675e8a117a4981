// The second half of the context-mixing model: the match models that follow
// earlier repetitions, the gated mixer pair that combines every input into one
// probability, and the adaptive probability maps that refine it.
//
// Everything here belongs to one Model and to the thread that codes its
// stream. The per-bit steps are inline: they run eight times per byte.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cm_memory.h"
#include "cm_primitives.h"

namespace zub_cm {

// Length bucket of a match length: exact below 16, then coarser steps, 0..31.
inline std::uint32_t length_bucket(std::uint32_t len) {
  if (len < 16) return len;
  if (len < 32) return 16 + (len - 16) / 4;
  if (len < 64) return 20 + (len - 32) / 8;
  return 24 + std::min<std::uint32_t>((len - 64) / 64, 7);
}

// Two mixers over the same inputs: A selects its weights by the bits of the
// current byte, B by the match state and the last byte. Weights are 16.16
// fixed point.
class MixerPair {
 public:
  static constexpr int kMaxInputs = 36;
  static constexpr int kSetsA = 256;
  static constexpr int kSetsB = 1024;

  explicit MixerPair(int n_inputs);

  // Inputs are written through next_inputs(), then committed by count.
  std::int32_t* next_inputs() { return inputs_ + count_; }
  void commit_inputs(int k) { count_ += k; }

  // Mixes the inputs committed so far with weight sets a and b; returns the
  // combined probability pm (12 bits). Inputs left out at the end count as 0:
  // they add nothing to a dot product and training leaves their weights as
  // they are, so a caller may skip trailing zeros.
  std::int32_t mix(std::uint32_t set_a, std::uint32_t set_b) {
    set_a_ = static_cast<std::int32_t>(set_a);
    set_b_ = static_cast<std::int32_t>(set_b);
    used_ = count_;
    const std::int32_t* __restrict wa = weights_a_ + set_a * n_;
    const std::int32_t* __restrict wb = weights_b_ + set_b * n_;
    const std::int32_t* __restrict in = inputs_;
    const int used = used_;
    std::int64_t sum_a = 0;
    std::int64_t sum_b = 0;
    for (int i = 0; i < used; ++i) {
      const std::int64_t x = in[i];
      sum_a += x * wa[i];
      sum_b += x * wb[i];
    }
    const std::int32_t st_a = clamp_stretch(sum_a >> 16);
    const std::int32_t st_b = clamp_stretch(sum_b >> 16);
    pr_a_ = squash(st_a);
    pr_b_ = squash(st_b);
    return squash((st_a + st_b) >> 1);
  }

  // Trains the two weight sets just used; a mixer whose error is within the
  // threshold keeps its weights.
  void update(int y, std::int32_t threshold) {
    train(weights_a_ + set_a_ * n_, ((y << 12) - pr_a_) * kRate, threshold);
    train(weights_b_ + set_b_ * n_, ((y << 12) - pr_b_) * kRate, threshold);
    count_ = 0;
  }

 private:
  static constexpr std::int32_t kRate = 3;
  static constexpr std::int32_t kWeightLimit = 4194304;

  static std::int32_t clamp_stretch(std::int64_t st) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(st, -2047, 2047));
  }

  void train(std::int32_t* __restrict w, std::int32_t err, std::int32_t threshold) {
    if (err <= threshold && err >= -threshold) return;
    const std::int32_t* __restrict in = inputs_;
    const int used = used_;
    for (int i = 0; i < used; ++i) {
      const std::int32_t nw = w[i] + ((in[i] * err) >> 12);
      w[i] = std::clamp(nw, -kWeightLimit, kWeightLimit);
    }
  }

  int n_;
  std::int32_t set_a_ = 0;
  std::int32_t set_b_ = 0;
  int count_ = 0;
  int used_ = 0;  // inputs in the last mix
  std::int32_t pr_a_ = 2048;
  std::int32_t pr_b_ = 2048;
  ZeroMemory memory_;
  std::int32_t* weights_a_;
  std::int32_t* weights_b_;
  alignas(64) std::int32_t inputs_[kMaxInputs] = {};
};

// Adaptive probability map: per context, 33 probabilities (16-bit) at the
// stretched values -2048, -1920, ..., 2048, interpolated between neighbours.
class APM {
 public:
  explicit APM(std::uint32_t contexts);

  // Refines a probability given as its stretched value s (-2047..2047).
  std::int32_t refine(std::int32_t s, std::uint32_t context) {
    const std::uint32_t row = static_cast<std::uint32_t>(s + 2048) >> 7;
    lo_ = s & 127;
    index_ = static_cast<std::uint64_t>(context) * 33 + row;
    const std::uint32_t p =
        (table_[index_] * static_cast<std::uint32_t>(128 - lo_) +
         table_[index_ + 1] * static_cast<std::uint32_t>(lo_)) >> 11;
    return std::clamp<std::int32_t>(static_cast<std::int32_t>(p), 1, 4095);
  }

  // Moves the two entries of the last lookup towards the coded bit.
  void update(int y) {
    const std::int32_t target = y ? 65535 : 0;
    std::int32_t t0 = static_cast<std::int32_t>(table_[index_]);
    std::int32_t t1 = static_cast<std::int32_t>(table_[index_ + 1]);
    t0 += ((128 - lo_) * (target - t0)) >> kShift;
    t1 += ((target - t1) * lo_) >> kShift;
    table_[index_] = static_cast<std::uint32_t>(t0);
    table_[index_ + 1] = static_cast<std::uint32_t>(t1);
  }

  // Where the next lookup with this context will read, for a prefetch.
  const std::uint32_t* row_of(std::uint32_t context) const {
    return table_ + static_cast<std::uint64_t>(context) * 33;
  }

 private:
  static constexpr int kRate = 7;
  static constexpr int kShift = kRate + 7;

  std::int32_t lo_ = 0;
  std::uint64_t index_ = 0;
  ZeroMemory memory_;
  std::uint32_t* table_;
};

// Predicts the next bit from the byte that followed the most recent earlier
// occurrence of the last min_len bytes (found through a hash of them).
class MatchModel {
 public:
  // `size`: the stream's length, which decides the page size of the tables.
  MatchModel(std::uint32_t min_len, int level, std::uint64_t size);

  // Writes three mixer inputs to out; returns the length bucket (0 when the
  // model predicts nothing).
  std::uint32_t predict(const std::uint8_t* history, std::uint32_t c0, std::uint32_t bit_count,
                        const std::int16_t* stretch, std::int32_t* out) {
    len_used_ = false;
    std::uint32_t index = c0;
    std::uint32_t bucket = 0;
    bool predicted = false;
    if (active_ && !diverged_) {
      const std::uint32_t b = history[match_pos_];
      if (((b | 256) >> (8 - bit_count)) == c0) {
        const std::uint32_t e = (b >> (7 - bit_count)) & 1;
        bucket = length_bucket(len_);
        len_ctx_ = (bucket << 3) | (std::min<std::uint32_t>(miss_, 3) << 1) | e;
        out[0] = stretch[counter_p12(len_map_[len_ctx_])];
        len_used_ = true;
        const std::int32_t strength = static_cast<std::int32_t>(bucket) * 64;
        out[1] = e ? strength : -strength;
        const std::uint32_t k = 1 + (bucket > 15) + (bucket > 23);
        index = (k << 16) | (b << 8) | c0;
        predicted = true;
      } else {
        diverged_ = true;
      }
    }
    if (!predicted) {
      out[0] = 0;
      out[1] = 0;
    }
    byte_counter_ = byte_map_ + index;
    out[2] = stretch[counter_p12(*byte_counter_)];
    return bucket;
  }

  // Trains the counters that the last predict read.
  void update_bit(int y) {
    if (len_used_) len_map_[len_ctx_] = counter_next(len_map_[len_ctx_], y, kLimitDirect);
    *byte_counter_ = counter_next(*byte_counter_, y, kLimitDirect);
  }

  // Learns the byte just stored at history[pos - 1]; key hashes the recent
  // bytes.
  void update_byte(const std::uint8_t* history, std::uint64_t pos, std::uint32_t key);

  // Where update_byte will look for `key`, for a prefetch.
  const std::uint32_t* slot_of(std::uint32_t key) const { return table_ + (key & mask_); }

  // State, for tests.
  std::uint32_t length() const { return len_; }
  std::uint32_t misses() const { return miss_; }
  std::uint64_t match_position() const { return match_pos_; }
  bool is_active() const { return active_; }

 private:
  static constexpr std::uint32_t kVerifyLimit = 400;
  static constexpr std::uint32_t kMaxLength = 65535;

  std::uint32_t mask_;
  std::uint32_t min_len_;
  ZeroMemory memory_;
  std::uint32_t* table_;
  std::uint32_t* len_map_;
  std::uint32_t* byte_map_;
  std::uint32_t* byte_counter_;
  std::uint32_t len_ = 0;
  std::uint32_t miss_ = 0;
  std::uint64_t match_pos_ = 0;
  std::uint32_t len_ctx_ = 0;
  bool len_used_ = false;
  bool active_ = false;
  bool diverged_ = false;
};

}  // namespace zub_cm
