// REMOTE: the process-wide list of counted storages, in the order they were
// opened, and the request report that `zub` prints after every backup command.
// Entries are never removed; each keeps its storage alive until the process
// ends. The lock is held while one entry is added and for the whole report,
// never while a storage operation runs.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/storage/counted.h"

namespace backup::storage {

struct Registry {
  std::mutex mutex;
  // (location text exactly as opened, its counting storage)
  std::vector<std::pair<std::string, Counted>> storages;
};

Registry& remote();

// Wraps `inner` in a Counted with fresh counters, appends it under `location`
// and returns a copy that counts into the same counters.
Counted register_storage(std::string location, std::shared_ptr<Storage> inner);

// One line per entry, in registration order:
// "{location}: {} GET ({} ranged), {} PUT, {} DELETE, {} LIST; {} down, {} up".
void report_requests(std::FILE* out);

}  // namespace backup::storage
