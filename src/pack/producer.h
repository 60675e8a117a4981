// The reading side of a pack run: walks the input list in order, reuses files
// unchanged since the base snapshot, hands model files to model-family packing
// (model_family.h) when asked, streams large files through the builder and
// prepares all other regular files on a pool of worker threads kept for the run
// (read, hash, transform, chunk and hash the chunks), several files ahead of the
// one being placed, placing their chunks in input order on the calling thread.
// A content met before in the run is not transformed or chunked again
// (shape_cache.h).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "format/file_entry.h"
#include "options/options.h"
#include "pack/builder.h"
#include "walk/walk.h"

namespace pack {

struct Produced {
  std::vector<format::ChunkRef> chunks;  // the whole table: base chunks first
  std::vector<format::FileEntry> entries;
  PackStats stats;
};

// Runs the producer over `inputs`. `base_entries`: the base snapshot's entries by
// name (empty for a new archive). `output`: the archive being written, dropped
// from the input wherever it is met (also under another name of a hard link).
zub::Result<Produced> produce(const std::vector<InputFile>& inputs, const Options& options,
                              const std::map<std::string, format::FileEntry>& base_entries, Builder builder,
                              std::optional<FileId> output = {});

// Runs fn once per item on at most `threads` threads; results in item order.
template <class In, class Out>
std::vector<Out> parallel_map(const std::vector<In>& items, std::size_t threads,
                              const std::function<Out(const In&)>& fn) {
  std::vector<std::optional<Out>> cells(items.size());
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < items.size(); i = next.fetch_add(1)) cells[i].emplace(fn(items[i]));
  };
  const std::size_t n = std::max<std::size_t>(1, std::min(threads, items.size()));
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < n; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  std::vector<Out> out;
  out.reserve(items.size());
  for (auto& c : cells) out.push_back(std::move(*c));
  return out;
}

}  // namespace pack
