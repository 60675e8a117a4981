#include "extract/batch_publisher.h"

#include <algorithm>

#include "util/text.h"

namespace pack {

namespace {

// A batch is synchronised once it holds this many files or bytes, or when the
// run has handed over everything: each sync also flushes the device's cache,
// so a few large batches cost far less than many small ones.
constexpr std::size_t kBatchFiles = 2048;
constexpr std::uint64_t kBatchBytes = 256ull << 20;
// Outputs a closer takes at a time.
constexpr std::size_t kHandful = 8;

std::size_t closing_threads() {
  const std::size_t cores = zub::platform::current().online_processors();
  return std::clamp<std::size_t>(cores / 2, 2, 4);
}

}  // namespace

BatchPublisher::BatchPublisher(zub::platform::File root, dev_t device, std::string root_path)
    : root_(std::move(root)), device_(device), root_path_(std::move(root_path)) {
  const std::size_t n = closing_threads();
  queue_capacity_ = n * 16;  // each waiting output holds an open file
  for (std::size_t i = 0; i < n; ++i) closers_.emplace_back([this] { close_loop(); });
  syncer_ = std::thread([this] { sync_loop(); });
}

BatchPublisher::~BatchPublisher() { (void)finish(); }

void BatchPublisher::keep_error(zub::Error e) {
  if (!error_) {
    error_ = std::move(e);
    has_error_.store(true, std::memory_order_release);
  }
}

void BatchPublisher::submit(PendingOutput output, const format::FileEntry* entry) {
  // handed over a handful at a time, with one wake-up: a lock and a wake-up
  // per file cost the consumer more than closing the file does
  handful_.emplace_back(std::move(output), entry);
  if (handful_.size() >= kHandful) hand_over();
}

void BatchPublisher::hand_over() {
  if (handful_.empty()) return;
  {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return queue_.size() < queue_capacity_; });
    for (auto& o : handful_) queue_.push_back(std::move(o));
  }
  handful_.clear();
  have_.notify_one();
}

std::optional<zub::Error> BatchPublisher::failed() {
  if (!has_error_.load(std::memory_order_acquire)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  return error_;
}

void BatchPublisher::close_loop() {
  std::vector<std::pair<PendingOutput, const format::FileEntry*>> taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    have_.wait(lock, [&] { return closing_ || queue_.size() >= kHandful; });
    if (queue_.empty()) return;  // closing and drained
    const std::size_t n = std::min(queue_.size(), kHandful);
    for (std::size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    space_.notify_one();
    if (queue_.size() >= kHandful) have_.notify_one();  // more for another closer
    const bool stopping = error_.has_value();
    lock.unlock();
    std::vector<std::pair<zub::Result<std::uint64_t>, std::size_t>> results;
    if (!stopping) {  // else the outputs are removed: the run stops
      for (std::size_t i = 0; i < taken.size(); ++i) {
        zub::Result<std::uint64_t> r = std::uint64_t{0};
        try {
          r = taken[i].first.close_unsynced(taken[i].second, device_);
        } catch (const std::bad_alloc&) {
          r = zub::Error::other("out of memory while publishing a file");
        }
        results.emplace_back(std::move(r), i);
      }
    }
    lock.lock();
    for (auto& [r, i] : results) {
      if (!r.ok()) {
        keep_error(zub::Error(r.error()).context(zub::display_text(taken[i].first.target())));
        continue;
      }
      batch_bytes_ += r.value();
      batch_.push_back(std::move(taken[i].first));
    }
    if (batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) batch_changed_.notify_one();
    if (error_) batch_changed_.notify_one();
    lock.unlock();
    taken.clear();  // outputs not moved to the batch are removed, outside the lock
    lock.lock();
  }
}

void BatchPublisher::sync_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    batch_changed_.wait(lock, [&] {
      return closed_all_ || batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes;
    });
    if (batch_.empty()) {
      if (closed_all_) return;
      continue;
    }
    std::vector<PendingOutput> batch;
    batch.swap(batch_);
    batch_bytes_ = 0;
    if (error_) {
      batch.clear();  // removes the staging files
      continue;
    }
    lock.unlock();
    // every output of the batch was closed before this sync began
    zub::Result<void> synced = zub::platform::current().sync_file_system(root_.fd());
    std::optional<zub::Error> failure;
    if (!synced.ok()) {
      failure = std::move(synced).take_error().context(zub::display_text(root_path_));
    } else {
      for (auto& output : batch) {
        const std::string target = output.target();
        if (auto r = output.link_synced(); !r.ok() && !failure)
          failure = std::move(r).take_error().context(zub::display_text(target));
      }
    }
    batch.clear();
    lock.lock();
    if (failure) keep_error(std::move(*failure));
  }
}

zub::Result<void> BatchPublisher::finish() {
  if (!finished_) {
    finished_ = true;
    hand_over();
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    have_.notify_all();
    for (auto& t : closers_) t.join();
    {
      const std::lock_guard lock(mutex_);
      closed_all_ = true;
    }
    batch_changed_.notify_all();
    syncer_.join();
  }
  const std::lock_guard lock(mutex_);
  if (error_) return *error_;
  return zub::ok();
}

}  // namespace pack
