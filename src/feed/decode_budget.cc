/*
 * Keeps both shares under one mutex. acquire waits on the condition variable until its position is
 * next and it either fits the blocks' share or is the awaited one. The work share is counted
 * without waiting. Each change that can satisfy a waiting acquire notifies all waiters.
 */
#include "feed/decode_budget.h"

#include <algorithm>

namespace pack {

bool DecodeBudget::acquire(std::size_t position, std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // The free part is clamped at zero. With budget 100 and 150 in use, only the awaited position
  // passes.
  changed_.wait(lock, [&] {
    return aborted_ ||
           (position == next_grant_ && (position == awaited_ || bytes <= budget_ - std::min(budget_, in_use_)));
  });
  if (aborted_) return false;
  ++next_grant_;
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_ + work_);
  changed_.notify_all();  // the next position may fit as well
  return true;
}

void DecodeBudget::waiting_for(std::size_t position) {
  {
    const std::lock_guard lock(mutex_);
    awaited_ = position;
  }
  changed_.notify_all();
}

void DecodeBudget::release(std::uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    in_use_ -= std::min(in_use_, bytes);
  }
  changed_.notify_all();
}

bool DecodeBudget::try_take(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  // Work counts only against work_, and acquire looks only at in_use_, so neither try_take nor
  // give_back needs to notify.
  if (bytes > budget_ - std::min(budget_, work_)) return false;
  work_ += bytes;
  peak_ = std::max(peak_, in_use_ + work_);
  return true;
}

void DecodeBudget::take(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  work_ += bytes;
  peak_ = std::max(peak_, in_use_ + work_);
}

void DecodeBudget::give_back(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  work_ -= std::min(work_, bytes);
}

void DecodeBudget::abort() {
  {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  changed_.notify_all();
}

std::uint64_t DecodeBudget::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_ + work_;
}

std::uint64_t DecodeBudget::peak() const {
  const std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace pack
