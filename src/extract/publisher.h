// Publishing verified outputs on many threads.
//
// Every restored file is synchronised before it gets its name; done one after
// another, those waits for the device dominate the restore of many small
// files. The consumer hands each complete, verified output over and goes on
// with the next file; up to `threads` outputs are synchronised and linked at
// once, at most `queue` wait (each holds an open file). The first failure is
// kept, with the output path it concerns, and reported by failed()/finish();
// outputs already handed over are still published, as they were complete.
// The folders that got the new names are synchronised by the caller, once
// each, after all their entries are made (sync_folders).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "format/file_entry.h"
#include "staging/staging.h"
#include "util/error.h"

namespace pack {

// Outputs synchronised at once: the device's waits overlap, so more than the
// cores, within bounds.
std::size_t publish_threads();

// Synchronises each folder once, `threads` at a time; the first failure, with
// the folder it concerns.
zub::Result<void> sync_folders(const std::vector<std::string>& folders, std::size_t threads);

// What the consumer hands complete outputs to: a Publisher, or a
// BatchPublisher where the system syncs a whole file system at once.
class OutputPublisher {
 public:
  virtual ~OutputPublisher() = default;
  // Hands over a complete output; `entry` must outlive the publisher. Called
  // by one thread, the consumer.
  virtual void submit(PendingOutput output, const format::FileEntry* entry) = 0;
  // The first publishing error so far, if any.
  virtual std::optional<zub::Error> failed() = 0;
  // Waits until everything handed over is published; the first error, if any.
  virtual zub::Result<void> finish() = 0;
};

// The publisher for outputs under `root`, which exists and holds no output
// written yet.
std::unique_ptr<OutputPublisher> make_publisher(const std::string& root);

// Synchronises each output on its own, `threads` at a time.
class Publisher final : public OutputPublisher {
 public:
  Publisher(std::size_t threads, std::size_t queue);
  ~Publisher() override;  // finishes what was handed over
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void submit(PendingOutput output, const format::FileEntry* entry) override;
  std::optional<zub::Error> failed() override;
  zub::Result<void> finish() override;

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable have_, space_;
  std::deque<std::pair<PendingOutput, const format::FileEntry*>> queue_;
  std::optional<zub::Error> error_;
  std::atomic<bool> has_error_{false};  // error_ is set: read without the lock
  std::vector<std::thread> threads_;
  const std::size_t capacity_;
  bool closing_ = false;
};

}  // namespace pack
