#include "util/task_pool.h"

#include <algorithm>

namespace zub {

TaskPool::TaskPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  have_.notify_all();
  for (auto& t : threads_) t.join();
  // dropped here, outside the lock: their futures learn of it
}

void TaskPool::push(std::function<void()> task) {
  bool wake;
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // a busy thread takes the task when it is done: no wake-up to pay for
    wake = idle_ > 0;
  }
  if (wake) have_.notify_one();
}

bool TaskPool::run_one() {
  std::function<void()> task;
  {
    const std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

void TaskPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    have_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();  // a packaged task: what it throws goes to its future
    task = nullptr;
    lock.lock();
  }
}

}  // namespace zub
