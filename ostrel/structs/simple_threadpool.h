// The process-wide pool of parked worker threads that runs the partition jobs of
// every encode and decode. A job is handed to the worker that parked last, or to a
// new worker when none is parked; the pool returns nothing to the submitter, so a
// job that must report back carries its own channel.
//
// Any thread may call run. A job that throws ends only its own worker (the jobs of
// this component catch their own failures first). When no thread can be started
// the job is destroyed at once, which closes the channels it carries, so its
// submitter sees a closed result channel instead of waiting forever.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "ostrel/structs/channel.h"

namespace ostrel {

using Job = std::function<void()>;

class SimpleThreadPool {
 public:
  void run(Job job);

 private:
  void execute(Job job);
  void worker_loop(Job first, Sender<Job> own_sender, Receiver<Job> jobs);

  std::mutex mutex_;
  std::vector<Sender<Job>> idle_senders_;
};

// The one pool of the process; never destroyed.
SimpleThreadPool& default_thread_pool();

// Online processors, read once; at least 1.
std::size_t num_cpus();

}  // namespace ostrel
