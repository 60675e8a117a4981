// A channel between threads: many senders, one logical receiver (which may be
// several threads sharing it). Bounded when made with a capacity above 0: a
// sender then waits while that many items are queued. It closes for receivers
// when every sender has dropped its end and the queue is empty, and for senders
// when the receiving side has been dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace pack {

template <class T>
class Channel {
 public:
  // capacity 0: unbounded. `senders`: number of sending ends handed out.
  explicit Channel(std::size_t capacity, std::size_t senders = 1) : capacity_(capacity), senders_(senders) {}

  // Queues item, waiting for room; false (item dropped) when the receiver is gone.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return !receiver_open_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (!receiver_open_) return false;
    queue_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // The next item, waiting for one; none when closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return item;
  }

  // One sending end is dropped.
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) ready_.notify_all();
  }

  // The receiving side is dropped: queued items are freed, senders fail.
  void drop_receiver() {
    std::deque<T> gone;
    {
      std::lock_guard lock(mutex_);
      receiver_open_ = false;
      gone.swap(queue_);
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> queue_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool receiver_open_ = true;
};

}  // namespace pack
