// A TaskRuntime without a window: a main thread of its own that runs queued
// work in order, and a pool of threads for blocking work. The headless harness
// and the tests use it; events go to a callback given at construction.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/runtime.h"

namespace commands {

class LoopRuntime : public TaskRuntime {
 public:
  using EventHandler = std::function<void(const std::string& event, const Value& payload)>;

  // Starts the main thread. The pool grows by one thread whenever work arrives
  // and none is idle (blocking work may wait for other blocking work).
  // `on_event` is called on the thread that emits.
  explicit LoopRuntime(EventHandler on_event = {});
  // stop().
  ~LoopRuntime() override;

  void spawn_blocking(std::function<void()> work) override;
  void run_on_main(std::function<void()> work) override;
  void emit(const std::string& event, const Value& payload) override;

  // Whether the calling thread is the main thread.
  bool on_main() const { return std::this_thread::get_id() == main_.get_id(); }

  // Lets queued and running work end, then joins every thread. Work queued
  // after this is dropped. Not from one of the runtime's own threads.
  void stop();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
    bool stopping = false;
    unsigned idle = 0;
  };
  static void serve(Queue& q);

  EventHandler on_event_;
  Queue main_queue_, pool_queue_;
  std::thread main_;
  std::vector<std::thread> pool_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace commands
