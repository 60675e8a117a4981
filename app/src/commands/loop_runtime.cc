#include "commands/loop_runtime.h"

namespace commands {

namespace {

// Work that throws is a fault of its own; the loop goes on.
void run_contained(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace

LoopRuntime::LoopRuntime(EventHandler on_event) : on_event_(std::move(on_event)) {
  main_ = std::thread([this] { serve(main_queue_); });
}

LoopRuntime::~LoopRuntime() { stop(); }

void LoopRuntime::serve(Queue& q) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(q.mu);
      ++q.idle;
      q.cv.wait(lock, [&] { return q.stopping || !q.items.empty(); });
      --q.idle;
      if (q.items.empty()) return;  // stopping, and nothing left
      work = std::move(q.items.front());
      q.items.pop_front();
    }
    run_contained(work);
  }
}

void LoopRuntime::spawn_blocking(std::function<void()> work) {
  std::lock_guard lock(pool_queue_.mu);
  if (pool_queue_.stopping) return;
  pool_queue_.items.push_back(std::move(work));
  if (pool_queue_.idle < pool_queue_.items.size()) pool_.emplace_back([this] { serve(pool_queue_); });
  pool_queue_.cv.notify_one();
}

void LoopRuntime::run_on_main(std::function<void()> work) {
  std::lock_guard lock(main_queue_.mu);
  if (main_queue_.stopping) return;
  main_queue_.items.push_back(std::move(work));
  main_queue_.cv.notify_one();
}

void LoopRuntime::emit(const std::string& event, const Value& payload) {
  if (on_event_) on_event_(event, payload);
}

void LoopRuntime::stop() {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // the pool first: its work may still post to the main thread
  {
    std::lock_guard lock(pool_queue_.mu);
    pool_queue_.stopping = true;
    pool_queue_.cv.notify_all();
  }
  // no thread is added once stopping is set, so the list is stable now
  for (auto& t : pool_) t.join();
  {
    std::lock_guard lock(main_queue_.mu);
    main_queue_.stopping = true;
    main_queue_.cv.notify_all();
  }
  main_.join();
}

}  // namespace commands
