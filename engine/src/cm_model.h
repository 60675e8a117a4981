// The bit predictor behind a ZUCM stream.
//
// Before every bit `pr()` is the probability (in 1/4096) that it is a 1; after
// it, `update` learns the bit. Inputs come from two direct tables, eleven
// hashed contexts (orders 2, 3, 4, 6, 8, word, word pair, two sparse and two
// record contexts), five image contexts for PNG scanlines and two match
// models; a mixer pair and two probability maps combine them.
//
// A model serves one stream of a size fixed at construction and one thread; it
// is driven through exactly 8 x size updates and then dropped. Every constant
// and step order is part of the stream format. Construction throws
// std::bad_alloc when its tables cannot be allocated (nothing is left behind).
#pragma once

#include <cstdint>

#include "cm_memory.h"
#include "cm_mixer.h"
#include "cm_primitives.h"
#include "cm_slots.h"

namespace zub_cm {

class Model {
 public:
  static constexpr int kContexts = 11;
  static constexpr int kImageContexts = 5;

  // level 1..9 sets the table sizes; version 1..3 selects the model variant.
  Model(int level, std::uint64_t size, int version);

  std::int32_t pr() const { return pr_; }

  // Learns bit y (0 or 1) and computes pr() for the next bit.
  void update(int y) {
    prefetch_final_map(y);
    train(y);
    c0_ = (c0_ << 1) | static_cast<std::uint32_t>(y);
    nibble_ = (nibble_ << 1) | static_cast<std::uint32_t>(y);
    ++bit_count_;
    if (bit_count_ == 3) {
      prefetch_second_half();
    } else if (bit_count_ == 4) {
      new_nibble();
    } else if (bit_count_ == 8) {
      end_byte(c0_ & 255);  // ends with the first half-byte's new_nibble
    }
    predict();
  }

  // State, for tests.
  std::uint32_t record_length() const { return rlen_; }
  bool image_active() const { return image_active_; }
  std::uint32_t image_stride() const { return stride_; }
  std::uint64_t image_budget() const { return budget_; }
  const MatchModel& match_a() const { return match_a_; }
  const MatchModel& match_b() const { return match_b_; }

 private:
  void predict();
  void train(int y);
  void new_nibble() {
    locate_slots();
    claim_slots();
  }
  // The two halves of new_nibble: computing the slot keys and requesting
  // their buckets from memory, then resolving them, so that other work can
  // run while the loads are under way.
  void locate_slots();
  void claim_slots();
  // With one bit of the first half-byte to go, requests the buckets of both
  // possible second halves, so that their loads overlap the last bit's work.
  void prefetch_second_half() const;
  void end_byte(std::uint32_t c);
  // Requests the row of the second probability map that the next predict
  // reads, while this bit's training runs.
  void prefetch_final_map(int y) const {
    const std::uint32_t next_c0 = (c0_ << 1) | static_cast<std::uint32_t>(y);
    std::uint32_t context;
    if (next_c0 < 256) {
      context = ((image_active_ ? above_ : last4_ & 255) << 8) | next_c0;
    } else {
      context = ((next_c0 & 255) << 8) | 1;  // a guess: the image contexts may turn on
    }
    const auto* row = reinterpret_cast<const char*>(apm2_.row_of(context));
    __builtin_prefetch(row);
    __builtin_prefetch(row + 64);
    __builtin_prefetch(row + 128);
  }
  void detect_record(std::uint32_t c);
  void detect_image(std::uint32_t c);
  std::uint8_t history_back(std::uint64_t distance) const {
    return distance == 0 || distance > pos_ ? 0 : history_[pos_ - distance];
  }

  // Configuration.
  std::uint32_t table_mask_;
  std::uint32_t image_mask_;
  bool image_enabled_;
  bool confidence_enabled_;
  std::int32_t mixer_threshold_;
  const std::int16_t* stretch_;

  // Coding position.
  ZeroMemory history_memory_;
  std::uint8_t* history_;
  std::uint64_t pos_ = 0;
  std::uint32_t c0_ = 1;
  std::uint32_t nibble_ = 1;
  std::uint32_t last4_ = 0;
  std::uint32_t prev4_ = 0;
  std::uint32_t word_ = 0;
  std::uint32_t prev_word_ = 0;
  std::uint32_t bit_count_ = 0;
  std::int32_t pr_ = 2048;

  // Tables. Words of the context and image tables are kept XOR kCounterInit,
  // so that zeroed memory reads as claimed-nowhere fresh counters.
  ZeroMemory direct_memory_;
  std::uint32_t* order0_;
  std::uint32_t* order1_;
  ZeroMemory context_memory_;
  std::uint32_t* contexts_;
  ZeroMemory confidence_memory_;
  std::uint32_t* confidence_ = nullptr;
  ZeroMemory image_memory_;
  std::uint32_t* images_ = nullptr;

  std::uint32_t hashes_[kContexts] = {};
  std::uint32_t image_hashes_[kImageContexts] = {};

  // Record detector.
  std::uint32_t last_seen_[256][4] = {};
  std::uint32_t candidate_ = 0;
  std::uint32_t repeats_ = 0;
  std::uint32_t rlen_ = 0;

  // Image detector.
  std::uint8_t capture_[13] = {};
  std::int32_t remaining_ = 0;
  std::uint32_t stride_ = 0;
  std::uint32_t bpp_ = 1;
  std::uint32_t above_ = 0;
  std::uint64_t budget_ = 0;
  bool image_active_ = false;

  MatchModel match_a_;
  MatchModel match_b_;
  MixerPair mixer_;
  APM apm1_;
  APM apm2_;

  // What the last predict read, so that training touches exactly those.
  std::uint32_t* slots_[kContexts] = {};
  std::uint32_t* image_slots_[kImageContexts] = {};
  std::uint32_t* order0_counter_ = nullptr;
  std::uint32_t* order1_counter_ = nullptr;
  std::uint32_t* confidence_counters_[kContexts] = {};

  // Between locate_slots and claim_slots.
  std::uint32_t keys_[kContexts] = {};
  std::uint32_t* buckets_[kContexts] = {};
  std::uint32_t image_keys_[kImageContexts] = {};
  std::uint32_t* image_buckets_[kImageContexts] = {};
};

// The per-bit steps, here so that the coder's loop can inline them.

inline void Model::predict() {
  const std::int16_t* st = stretch_;
  MixerPair& m = mixer_;
  const std::uint32_t last = last4_ & 255;
  std::int32_t* const first = m.next_inputs();
  std::int32_t* x = first;
  *x++ = 256;
  order0_counter_ = order0_ + c0_;
  *x++ = st[counter_p12(*order0_counter_)];
  order1_counter_ = order1_ + (c0_ | (last << 8));
  *x++ = st[counter_p12(*order1_counter_)];
  if (confidence_enabled_) {
    for (int i = 0; i < kContexts; ++i) {
      const std::uint32_t v = slot_counter(slots_[i], nibble_);
      *x++ = st[counter_p12(v)];
      const std::uint32_t idx = (std::min<std::uint32_t>(v & 1023, 15) << 5) | (v >> 27);
      confidence_counters_[i] = confidence_ + i * 512 + idx;
      *x++ = st[counter_p12(*confidence_counters_[i])];
    }
  } else {
    for (int i = 0; i < kContexts; ++i) *x++ = st[counter_p12(slot_counter(slots_[i], nibble_))];
  }
  const std::uint32_t la = match_a_.predict(history_, c0_, bit_count_, st, x);
  x += 3;
  const std::uint32_t lb = match_b_.predict(history_, c0_, bit_count_, st, x);
  x += 3;
  if (image_active_) {
    for (int j = 0; j < kImageContexts; ++j) {
      *x++ = st[counter_p12(slot_counter(image_slots_[j], nibble_))];
    }
  }
  // Otherwise the five image inputs are zeros, which the mixer may leave out
  // since they come last.
  m.commit_inputs(static_cast<int>(x - first));

  const std::uint32_t sel = lb != 0 ? ((lb >> 1) | 16) : la;
  const std::uint32_t cls = sel == 0 ? 0 : sel < 16 ? 1 : sel < 24 ? 2 : 3;
  const std::int32_t pm = m.mix(c0_, cls * 256 + last);

  const std::int32_t s = st[pm];
  const std::int32_t p1 = apm1_.refine(s, c0_);
  const std::uint32_t above_or_last = image_active_ ? above_ : last;
  const std::int32_t p2 = apm2_.refine(s, (above_or_last << 8) | c0_);
  pr_ = std::clamp((pm + p1 + 2 * p2 + 2) >> 2, 1, 4095);
}

inline void Model::train(int y) {
  *order0_counter_ = counter_next(*order0_counter_, y, kLimitDirect);
  *order1_counter_ = counter_next(*order1_counter_, y, kLimitDirect);
  for (int i = 0; i < kContexts; ++i) train_slot(slots_[i], nibble_, y);
  if (confidence_enabled_) {
    for (int i = 0; i < kContexts; ++i) {
      *confidence_counters_[i] = counter_next(*confidence_counters_[i], y, kLimitDirect);
    }
  }
  match_a_.update_bit(y);
  match_b_.update_bit(y);
  if (image_active_) {
    for (int j = 0; j < kImageContexts; ++j) train_slot(image_slots_[j], nibble_, y);
  }
  mixer_.update(y, mixer_threshold_);
  apm1_.update(y);
  apm2_.update(y);
}

}  // namespace zub_cm
