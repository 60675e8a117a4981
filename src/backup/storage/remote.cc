/*
 * Holds the process-wide list of counted storages and prints their request counts.
 * register_storage wraps a storage with fresh counters and appends a copy under the mutex.
 * report_requests reads every entry under the same mutex, writes one line per entry in
 * registration order, then flushes.
 */
#include "backup/storage/remote.h"

#include <fmt/format.h>

#include "options/options.h"

namespace backup::storage {

Registry& remote() {
  static Registry registry;
  return registry;
}

Counted register_storage(std::string location, std::shared_ptr<Storage> inner) {
  Counted counted(std::move(inner), std::make_shared<RequestCounts>());
  auto& r = remote();
  const std::lock_guard lock(r.mutex);
  r.storages.emplace_back(std::move(location), counted);
  return counted;
}

void report_requests(std::FILE* out) {
  auto& r = remote();
  const std::lock_guard lock(r.mutex);
  for (const auto& [location, counted] : r.storages) {
    const auto& c = counted.counts();
    const auto load = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
    // The first figure is the sum of gets and ranged_gets; the bracket shows ranged_gets alone.
    const std::string line =
        fmt::format("{}: {} GET ({} ranged), {} PUT, {} DELETE, {} LIST; {} down, {} up\n", location,
                    load(c.gets) + load(c.ranged_gets), load(c.ranged_gets), load(c.puts), load(c.deletes),
                    load(c.lists), pack::human(load(c.bytes_down)), pack::human(load(c.bytes_up)));
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fflush(out);
}

}  // namespace backup::storage
