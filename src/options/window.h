// pack::Window: a counting gate bounding the blocks in flight between the
// threads that make them and the one that consumes them.
//
// Every block takes a slot before it is made and gives it back when consumed
// (usually by another thread). abort() turns every present and future acquire
// into an immediate false, so no thread stays blocked once its partner stopped.
// Shared by reference with one run's threads and dropped after they ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pack {

class Window {
 public:
  explicit Window(std::size_t limit) : limit_(limit) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Takes a slot, waiting while all are taken; false once aborted (aborted
  // always wins, also when a slot is free). A false holds no slot.
  bool acquire();
  // Gives one slot back; the count never goes below 0. Wakes every waiter.
  void release();
  // Aborts for good; aborting twice is aborting once. Wakes every waiter.
  void abort();

  std::size_t in_use() const;
  std::size_t limit() const { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_use_ = 0;
  bool aborted_ = false;
  const std::size_t limit_;
};

}  // namespace pack
