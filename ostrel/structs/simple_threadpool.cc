#include "ostrel/structs/simple_threadpool.h"

#include <unistd.h>

#include <thread>

namespace ostrel {

std::size_t num_cpus() {
  static const std::size_t n = [] {
    const long v = ::sysconf(_SC_NPROCESSORS_ONLN);
    return v < 1 ? std::size_t{1} : static_cast<std::size_t>(v);
  }();
  return n;
}

SimpleThreadPool& default_thread_pool() {
  // Leaked on purpose: detached workers may still touch it at exit.
  static SimpleThreadPool* pool = new SimpleThreadPool;
  return *pool;
}

void SimpleThreadPool::run(Job job) {
  std::unique_lock lock(mutex_);
  if (!idle_senders_.empty()) {
    Sender<Job> sender = std::move(idle_senders_.back());
    idle_senders_.pop_back();
    // A parked worker always waits on its channel; were it gone, the refused job
    // would be destroyed here, closing its result channel for the submitter.
    sender.send(std::move(job));
    return;
  }
  execute(std::move(job));
}

void SimpleThreadPool::execute(Job job) {
  auto [sender, receiver] = make_channel<Job>();
  try {
    std::thread worker(&SimpleThreadPool::worker_loop, this, std::move(job), std::move(sender), std::move(receiver));
    worker.detach();
  } catch (...) {
    // No thread: the arguments (and with them the job) are destroyed here, which
    // closes the job's result channel.
  }
}

void SimpleThreadPool::worker_loop(Job first, Sender<Job> own_sender, Receiver<Job> jobs) {
  Job job = std::move(first);
  for (;;) {
    try {
      job();
    } catch (...) {
      return;  // a job that raised ends its worker only
    }
    job = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (idle_senders_.size() > num_cpus()) return;
      idle_senders_.push_back(own_sender);
    }
    std::optional<Job> next = jobs.recv();
    if (!next) return;
    job = std::move(*next);
  }
}

}  // namespace ostrel
