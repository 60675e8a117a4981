// Publishing verified outputs in batches made durable at once.
//
// Synchronising each file on its own costs the device one wait per file. Here
// complete outputs are closed under their staging names on a few threads and
// gathered into a batch; one sync of the whole file system (Linux syncfs) then
// makes the batch durable, and only after it succeeds do the batch's outputs
// get their names, so a name never points at bytes that may still be lost. The
// consumer goes on with the next files meanwhile. A sync failure, or a link
// failure, is kept (the first one) and reported by failed()/finish(); the
// batch it struck is removed, staging files and all. Outputs on another
// device than the root's (a file system mounted inside the output) are
// synchronised one by one when they are closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract/publisher.h"
#include "util/platform.h"

namespace pack {

class BatchPublisher final : public OutputPublisher {
 public:
  // `root`: a folder of the outputs' file system, opened before any of them
  // was written; `device` its device; `root_path` names it in a sync failure.
  BatchPublisher(zub::platform::File root, dev_t device, std::string root_path);
  ~BatchPublisher() override;  // finishes what was handed over
  BatchPublisher(const BatchPublisher&) = delete;
  BatchPublisher& operator=(const BatchPublisher&) = delete;

  void submit(PendingOutput output, const format::FileEntry* entry) override;
  std::optional<zub::Error> failed() override;
  zub::Result<void> finish() override;

 private:
  void close_loop();
  void sync_loop();
  void keep_error(zub::Error e);  // under mutex_
  void hand_over();               // the handful, to the closers

  zub::platform::File root_;
  const dev_t device_;
  const std::string root_path_;
  std::mutex mutex_;
  std::condition_variable have_, space_, batch_changed_;
  std::deque<std::pair<PendingOutput, const format::FileEntry*>> queue_;  // to close
  std::vector<PendingOutput> batch_;  // closed, waiting for the sync
  std::uint64_t batch_bytes_ = 0;
  std::optional<zub::Error> error_;
  std::atomic<bool> has_error_{false};  // error_ is set: read without the lock
  // outputs submitted and not yet handed over; the consumer's own
  std::vector<std::pair<PendingOutput, const format::FileEntry*>> handful_;
  std::vector<std::thread> closers_;
  std::thread syncer_;
  std::size_t queue_capacity_ = 0;
  bool closing_ = false;
  bool closed_all_ = false;
  bool finished_ = false;
};

}  // namespace pack
