// Prune: gives back the storage that no snapshot needs, in one run under the
// writer lock (a dry run included).
//
// Packs holding no used blob and packs no index segment names are deleted;
// the used blobs of wasteful packs are copied, still sealed, into new packs;
// the old index segments (and every young one that names a pack about to go)
// are replaced by one merged segment. Objects younger than the grace period,
// or whose listing gives no time, are left alone. Nothing is deleted before
// every used blob resolves, through the segments that remain afterwards, to a
// pack that stays and is long enough, and every new pack passed verify_pack.
// A run cut off at any point leaves a repository that reads completely.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "backup/repo/location.h"
#include "backup/repo/repo.h"
#include "util/error.h"

namespace backup::repo {

namespace prune {

struct PruneOptions {
  std::uint64_t grace = 86400;  // seconds
  std::uint32_t max_waste = 5;  // percent, at most 100
  bool dry_run = false;
};

// One listed pack and the used blobs the location map places in it.
struct PackInfo {
  std::vector<std::pair<Id, Location>> blobs;  // the location carries the kind
  std::uint64_t size = 0;
  std::uint64_t used = 0;  // sum of the blobs' sealed lengths

  std::uint64_t waste() const { return used <= size ? size - used : 0; }
};

// waste x 100 > size x max_waste, in 64-bit products (equality keeps it).
bool is_wasteful(const PackInfo& pack, std::uint32_t max_waste);

// Whether an object listed with this time is old: it has a known time at or
// before now - grace. A grace at least `now` makes every object young.
bool is_old(std::int64_t modified, bool is_modified_known, std::int64_t now, std::uint64_t grace);

struct PruneReport {
  std::uint64_t snapshots = 0;
  std::uint64_t packs_deleted = 0;
  std::uint64_t packs_unindexed = 0;
  std::uint64_t packs_rewritten = 0;
  std::uint64_t packs_written = 0;
  std::uint64_t segments_merged = 0;
  std::uint64_t packs_young = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  double secs = 0;
  bool dry_run = false;

  // The report lines on standard output ("would " forms in a dry run).
  void print() const;
  std::string text() const;
};

}  // namespace prune

// The whole run; see the file comment. Errors end it with the lock released.
zub::Result<prune::PruneReport> prune_at(Repo& repo, const prune::PruneOptions& options);

}  // namespace backup::repo
