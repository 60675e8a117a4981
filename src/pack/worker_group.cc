/*
 * Runs batches of indexed calls on a fixed set of helper threads plus the caller. run() publishes
 * a batch under the mutex and bumps generation_. Each helper in loop() joins a batch at most once,
 * while admitted_ stays below width_. Caller and helpers claim indexes from next_ in drain(), and
 * running_ lets run() wait for the last one to leave.
 */
#include "pack/worker_group.h"

#include <algorithm>

namespace pack {

WorkerGroup::WorkerGroup(std::size_t helpers) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerGroup::~WorkerGroup() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

// Takes indexes until none are left; called with the lock held, returns with it.
void WorkerGroup::drain() {
  std::unique_lock lock(mutex_, std::adopt_lock);
  ++running_;
  while (next_ < n_) {
    const std::size_t i = next_++;
    lock.unlock();
    try {
      (*fn_)(i);
    } catch (...) {
      const std::lock_guard g(mutex_);
      // Only the first exception is kept; the loop goes on, so the other indexes still run.
      if (!error_) error_ = std::current_exception();
    }
    lock.lock();
  }
  if (--running_ == 0) done_.notify_all();
  lock.release();
}

void WorkerGroup::loop() {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = 0;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && admitted_ < width_ && next_ < n_); });
    if (stopping_) return;
    seen = generation_;
    ++admitted_;
    lock.release();
    drain();
    lock = std::unique_lock(mutex_, std::adopt_lock);
  }
}

void WorkerGroup::run(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  std::unique_lock lock(mutex_);
  fn_ = &fn;
  n_ = n;
  next_ = 0;
  error_ = nullptr;
  // Width 3 with n 10 gives 2 helpers; width 0, or n 1, gives none, and the caller works alone.
  width_ = std::max<std::size_t>(1, std::min(width, n)) - 1;  // helpers beside the caller
  admitted_ = 0;
  ++generation_;
  lock.unlock();
  wake_.notify_all();
  lock.lock();
  lock.release();
  drain();
  lock = std::unique_lock(mutex_, std::adopt_lock);
  done_.wait(lock, [&] { return running_ == 0 && next_ >= n_; });
  n_ = 0;
  fn_ = nullptr;
  if (error_) {
    auto e = error_;
    error_ = nullptr;
    lock.unlock();
    std::rethrow_exception(e);
  }
}

}  // namespace pack
