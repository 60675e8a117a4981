// A fixed set of threads that run submitted tasks in the order they came.
//
// submit() hands a task over and returns the future of its result; the caller
// keeps the order it needs by waiting on the futures in its own order. Tasks
// must catch what they can throw that the caller does not expect from a
// future: an exception that escapes reaches the future, never the thread.
// With no threads, tasks run only where a caller asks (run_one).
// Destruction drops the tasks not yet started (their futures report a broken
// promise), waits for the running ones and joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zub {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  template <class F>
  auto submit(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    push([task] { (*task)(); });
    return future;
  }

  // Runs the oldest task not yet started on the calling thread, so that a
  // caller about to wait for a result helps instead; false when none waits.
  bool run_one();

  std::size_t threads() const { return threads_.size(); }

 private:
  void push(std::function<void()> task);
  void loop();

  std::mutex mutex_;
  std::condition_variable have_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

}  // namespace zub
