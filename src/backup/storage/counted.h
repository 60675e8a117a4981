// Request counting for repository storages, and the process-wide registry of
// counted storages that `zub` reports after every backup command.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace backup::storage {

// The counters of one storage; every request through its counting wrapper
// raises them. Atomic: requests may run on several threads.
struct Counted {
  std::atomic<std::uint64_t> gets{0};         // whole-object GET requests
  std::atomic<std::uint64_t> ranged_gets{0};  // ranged GET requests
  std::atomic<std::uint64_t> puts{0};
  std::atomic<std::uint64_t> deletes{0};
  std::atomic<std::uint64_t> lists{0};
  std::atomic<std::uint64_t> bytes_down{0};
  std::atomic<std::uint64_t> bytes_up{0};
};

// REMOTE: (storage name, counters) pairs in registration order, behind one lock.
// Lives for the whole process.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<Counted>>> storages;
};

Registry& remote();

// Appends a pair for a newly opened storage and returns its counters.
std::shared_ptr<Counted> register_storage(std::string name);

}  // namespace backup::storage
