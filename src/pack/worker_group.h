// A group of threads kept for one pack run and lent to each batch in turn.
//
// Preparing a batch of small files on freshly started threads costs a thread
// start, a stack mapping and, at its end, a TLB shootdown on every core per
// thread; with tens of thousands of small files that dominated the run. The
// group starts its threads once, runs each batch on them and on the calling
// thread, and joins them when destroyed, so none outlives the run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pack {

class WorkerGroup {
 public:
  // `helpers` threads beside the caller.
  explicit WorkerGroup(std::size_t helpers);
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Calls fn(i) for every i below n, on at most `width` threads (the caller
  // included), and returns when all calls have returned. A call that throws
  // has its exception rethrown here after the others finished.
  void run(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& fn);

  std::size_t helpers() const { return threads_.size(); }

 private:
  void loop();
  void drain();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0, next_ = 0, running_ = 0, admitted_ = 0, width_ = 0;
  std::uint64_t generation_ = 0;
  std::exception_ptr error_;
  bool stopping_ = false;
};

}  // namespace pack
