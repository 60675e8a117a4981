/*
 * Sets up the mixer pair, the probability maps and the match models on zero-filled memory, and
 * advances a match model by one byte. Each constructor carves its tables from one ZeroMemory block
 * and initialises only those that must not start at zero.
 */
#include "cm_mixer.h"

#include <algorithm>
#include <cstring>

namespace zub_cm {

MixerPair::MixerPair(int n_inputs)
    : n_(n_inputs),
      memory_(sizeof(std::int32_t) * static_cast<std::size_t>(kSetsA + kSetsB) * n_inputs,
              false) {
  weights_a_ = memory_.as<std::int32_t>();
  // Set A's 256 rows come first, then B's 1024, each n inputs long; 16384 is 0.25 in 16.16.
  weights_b_ = weights_a_ + static_cast<std::size_t>(kSetsA) * n_inputs;
  std::fill_n(weights_a_, static_cast<std::size_t>(kSetsA + kSetsB) * n_inputs, 16384);
}

APM::APM(std::uint32_t contexts)
    : memory_(sizeof(std::uint32_t) * static_cast<std::size_t>(contexts) * 33,
              contexts >= 65536) {  // filled whole at once
  table_ = memory_.as<std::uint32_t>();
  std::uint32_t row[33];
  // Every row starts as the same 33 knots, each multiplied by 16 to turn 12-bit values into 16-bit
  // ones.
  for (std::uint32_t j = 0; j < 33; ++j) row[j] = static_cast<std::uint32_t>(kKnots[j]) * 16;
  for (std::uint32_t c = 0; c < contexts; ++c) {
    std::memcpy(table_ + static_cast<std::size_t>(c) * 33, row, sizeof row);
  }
}

namespace {

constexpr std::size_t kLenMapSize = 256;
constexpr std::size_t kByteMapSize = std::size_t{1} << 18;

}  // namespace

// The hash table of 2^(16 + min(level, 6)) positions stays zero, meaning empty; only the 256
// length counters and the 2^18 byte counters behind it start at kCounterInit.
MatchModel::MatchModel(std::uint32_t min_len, int level, std::uint64_t size)
    : mask_((std::uint32_t{1} << (16 + std::min(level, 6))) - 1),
      min_len_(min_len),
      memory_(sizeof(std::uint32_t) * ((std::size_t{mask_} + 1) + kLenMapSize + kByteMapSize),
              wants_huge_pages(size, sizeof(std::uint32_t) * (std::size_t{mask_} + 1))) {
  table_ = memory_.as<std::uint32_t>();
  len_map_ = table_ + std::size_t{mask_} + 1;
  byte_map_ = len_map_ + kLenMapSize;
  std::fill_n(len_map_, kLenMapSize + kByteMapSize, kCounterInit);
  byte_counter_ = byte_map_;
}

// First it follows an active match: a hit extends it, a miss resets the length, and nine misses
// drop it. Then the slot for key takes the current position. The stored candidate is checked only
// when no match of min_len or more is running, and it replaces the current match only if at least
// min_len bytes, and more than the current length, agree backwards, counting up to 400.
void MatchModel::update_byte(const std::uint8_t* history, std::uint64_t pos, std::uint32_t key) {
  const std::uint8_t c = history[pos - 1];
  diverged_ = false;
  if (active_) {
    if (history[match_pos_] == c) {
      if (len_ < kMaxLength) {
        if (len_ >= 15) miss_ = 0;
        ++len_;
      }
      if (len_ == kMaxLength) miss_ = 0;
    } else {
      ++miss_;
      len_ = 0;
      if (miss_ >= 9) active_ = false;
    }
    ++match_pos_;
  }
  if (pos < min_len_) return;
  const std::uint32_t s = key & mask_;
  const auto here = static_cast<std::uint32_t>(pos);
  if (active_ && len_ >= min_len_) {
    table_[s] = here;
    return;
  }
  const std::uint32_t cand = table_[s];
  // 0 marks an empty slot; a candidate equal to the current match position would only find the
  // same match.
  if (cand == 0 || (active_ && cand == match_pos_)) {
    table_[s] = here;
    return;
  }
  // The candidate is an earlier byte-end position, so both runs lie in the
  // coded history.
  const std::uint32_t limit = std::min(cand, kVerifyLimit);
  std::uint32_t m = 0;
  while (m < limit && history[cand - 1 - m] == history[pos - 1 - m]) ++m;
  if (m >= min_len_ && m > len_) {
    match_pos_ = cand;
    len_ = m;
    miss_ = 0;
    active_ = true;
  }
  table_[s] = here;
}

}  // namespace zub_cm
