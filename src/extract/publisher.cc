/*
 * Hands staged outputs over for publishing. make_publisher picks a BatchPublisher when the
 * platform syncs a whole file system at once and the root opens and stats; otherwise it picks a
 * Publisher. A Publisher's worker threads take outputs from a bounded queue, publish each outside
 * the lock, and keep the first error until finish() closes the queue and joins them. sync_folders
 * spreads folder syncs over threads that share one atomic index.
 */
#include "extract/publisher.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>

#include "extract/batch_publisher.h"
#include "util/platform.h"
#include "util/text.h"

namespace pack {

std::size_t publish_threads() {
  const std::size_t cores = zub::platform::current().online_processors();
  // Four per core, kept within 8 to 64: one core gives 8, four give 16, thirty-two give 64.
  return std::clamp<std::size_t>(cores * 4, 8, 64);
}

zub::Result<void> sync_folders(const std::vector<std::string>& folders, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<zub::Error> error;
  const auto work = [&] {
    // Each thread claims the next index, so every folder is synced by exactly one thread.
    for (std::size_t i = next++; i < folders.size(); i = next++) {
      {
        const std::lock_guard lock(mutex);
        // After any failure the other threads stop before opening another folder.
        if (error) return;
      }
      auto dir = zub::platform::File::open(folders[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      zub::Result<void> r = dir.ok() ? dir.value().sync() : zub::Result<void>(std::move(dir).take_error());
      if (!r.ok()) {
        const std::lock_guard lock(mutex);
        if (!error) error = std::move(r).take_error().context(zub::display_text(folders[i]));
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  // Never more threads than folders, and the caller counts as one: with one folder no thread is
  // started, and with none work() returns at once.
  const std::size_t n = std::min(std::max<std::size_t>(threads, 1), folders.size());
  for (std::size_t i = 1; i < n; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (error) return *error;
  return zub::ok();
}

std::unique_ptr<OutputPublisher> make_publisher(const std::string& root) {
  auto& os = zub::platform::current();
  if (os.has_sync_file_system()) {
    // opened before any output is written, so that the sync reports every
    // write-back failure of theirs
    auto dir = zub::platform::File::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.ok()) {
      const auto st = dir.value().stat();
      // If the root cannot be opened or its status read, the per-output Publisher is used instead.
      if (st.ok()) return std::make_unique<BatchPublisher>(std::move(dir).value(), st.value().st_dev, root);
    }
  }
  const std::size_t threads = publish_threads();
  // Four waiting outputs per thread, e.g. 32 for 8 threads.
  return std::make_unique<Publisher>(threads, threads * 4);
}

Publisher::Publisher(std::size_t threads, std::size_t queue) : capacity_(std::max<std::size_t>(queue, 1)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { loop(); });
}

Publisher::~Publisher() { (void)finish(); }

void Publisher::submit(PendingOutput output, const format::FileEntry* entry) {
  std::unique_lock lock(mutex_);
  // The consumer blocks while capacity_ outputs wait, which bounds the open files.
  space_.wait(lock, [&] { return queue_.size() < capacity_; });
  queue_.emplace_back(std::move(output), entry);
  have_.notify_one();
}

std::optional<zub::Error> Publisher::failed() {
  if (!has_error_.load(std::memory_order_acquire)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  return error_;
}

void Publisher::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    have_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Closing alone does not end a worker: it drains the queue first, so every output submitted
    // before finish() is still published.
    if (queue_.empty()) return;  // closing and drained
    PendingOutput output(std::move(queue_.front().first));
    const format::FileEntry* entry = queue_.front().second;
    queue_.pop_front();
    space_.notify_one();
    // The lock is released while publishing so that the threads' device waits overlap.
    lock.unlock();
    zub::Result<void> r = zub::ok();
    const std::string target = output.target();
    try {
      r = output.publish_leaving_folder(entry);
    } catch (const std::bad_alloc&) {
      r = zub::Error::other("out of memory while publishing a file");
    }
    lock.lock();
    if (!r.ok() && !error_) {
      error_ = zub::Error(r.error()).context(zub::display_text(target));
      // This release pairs with the acquire in failed(), which skips the lock while no error is
      // set.
      has_error_.store(true, std::memory_order_release);
    }
  }
}

zub::Result<void> Publisher::finish() {
  {
    const std::lock_guard lock(mutex_);
    // Setting the flag under the lock means a worker between its predicate check and its wait
    // cannot miss the notify.
    closing_ = true;
  }
  have_.notify_all();
  for (auto& t : threads_) t.join();
  // Cleared so that a second finish(), as the destructor makes, joins nothing and only returns the
  // kept error.
  threads_.clear();
  const std::lock_guard lock(mutex_);
  if (error_) return *error_;
  return zub::ok();
}

}  // namespace pack
