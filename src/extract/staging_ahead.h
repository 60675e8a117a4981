// Staging outputs a few files ahead of the consumer.
//
// Creating a file (a new inode and a new name in its folder) is the costliest
// step of restoring a small one. A few threads of their own stage the regular
// files of the run in entry order, a little ahead of the consumer, which then
// finds each staging file made when its turn comes. The outcome of each is
// the one the consumer would have had staging it itself: the files staged
// ahead only make folders that no file of the run is named after, and only
// take names that no file needs as a folder, so the order in which they are
// made changes nothing. A file for which that does not hold (the archive names
// one path as a file and as a folder) is staged by the consumer at its turn,
// after the files before it are settled. Outputs staged and never taken are
// removed with the folders made for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "extract/made_folders.h"
#include "format/file_entry.h"
#include "staging/staging.h"
#include "util/error.h"

namespace pack {

// Threads that stage ahead: inode creation scales across folders, within the
// cores.
std::size_t staging_threads();

class StagingAhead {
 public:
  struct Staged {
    zub::Result<PendingOutput> output;
    std::vector<std::string> made;  // the folders made for it
  };

  // `skip(i)`: whether the regular entry i gets no output at all (the
  // consumer asks for none); called on the staging threads.
  StagingAhead(MadeFolders& made, std::span<const format::FileEntry* const> entries,
               std::function<bool(std::size_t)> skip, std::size_t threads);
  ~StagingAhead();  // what was staged and not taken is removed
  StagingAhead(const StagingAhead&) = delete;
  StagingAhead& operator=(const StagingAhead&) = delete;

  // The staged output of the regular entry i, staged now if it was not staged
  // ahead. Entries are taken in increasing order; those passed over are
  // removed.
  Staged take(std::size_t i);

 private:
  struct Slot {
    bool done = false;
    std::optional<Staged> staged;
  };
  void run(bool first);
  bool alone(std::string_view name) const;
  void drop(std::vector<Staged> staged);

  MadeFolders& made_;
  const std::span<const format::FileEntry* const> entries_;
  const std::function<bool(std::size_t)> skip_;
  // regular files' names and their folders, for alone()
  std::unordered_set<std::string_view> names_, folders_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Slot> slots_;  // being staged, or staged and not yet taken
  std::size_t next_ = 0;               // the next entry to look at
  std::size_t taken_ = 0;              // the consumer is past every entry below it
  std::size_t running_ = 0;            // staging threads still at work
  bool known_ = false;                 // names_ and folders_ are built
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pack
