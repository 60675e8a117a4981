/*
 * Reclaims storage under the lock taken by prune_at. run lists packs and index segments, merges
 * the segments into one location map, walks every snapshot's trees to find the used blobs, and
 * splits the old packs into deletions and rewrites. Used blobs of rewritten packs are copied still
 * sealed into new packs, one merged segment replaces the segments that go, and everything used is
 * checked through what will stay before any segment or pack is removed. On a failed check the new
 * objects are removed again; a dry run stops after the estimate.
 */
#include "backup/repo/prune.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/repo/backup_stats.h"
#include "backup/repo/blob_read.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/objects.h"
#include "backup/repo/pack_writer.h"
#include "backup/repo/stopwatch.h"
#include "backup/repo/test_point.h"
#include "backup/repo/verified_state.h"
#include "backup/repo/verify_pack.h"
#include "backup/storage/lock.h"
#include "util/blake3.h"

namespace backup::repo {

namespace {

using prune::PackInfo;
using prune::PruneOptions;
using prune::PruneReport;

struct Segment {
  Id name;
  // Set from the segment's listing time through the same grace rule as packs.
  bool is_old = false;
  std::vector<IndexEntry> entries;
};

// Sorts ids so deletions and verification go in a fixed order.
bool id_less(const Id& a, const Id& b) { return a < b; }

// Every used blob (kind, id) with the seq of the first snapshot that needs it.
using UsedMap = std::unordered_map<BlobKey, std::uint64_t, BlobKeyHash>;

// Walks each snapshot's trees depth first, in the order of `snapshots`; emplace never overwrites,
// so the seq kept is the first snapshot in that order to reach the blob.
zub::Result<UsedMap> find_used(Repo& repo, const std::vector<Snapshot>& snapshots, const LocationMap& map) {
  const BlobSource src{repo.storage(), map, repo.keys().data, repo.keys().id};
  UsedMap used;
  for (const auto& s : snapshots) {
    std::vector<Id> stack{s.tree};
    while (!stack.empty()) {
      const Id tree = stack.back();
      stack.pop_back();
      // the used set is also the set of trees read, keyed by kind: a tree and
      // a chunk of one id never hide each other
      if (!used.emplace(BlobKey{crypto::kTreeBlob, tree}, s.seq).second) continue;
      auto bytes = read_blob(src, tree, crypto::kTreeBlob);
      if (!bytes.ok())
        return zub::Error(bytes.error().kind(),
                          fmt::format("snapshot #{} cannot be read: {}", s.seq, bytes.error().message()));
      // A tree that reads but does not decode returns the decode error without the snapshot
      // number.
      const auto entries = ZUB_TRY(decode_tree(bytes.value()));
      for (const auto& e : entries) {
        if (e.kind == 1) {
          stack.push_back(e.subtree);
          continue;
        }
        // Every non-folder entry contributes all of its chunks as data blobs.
        for (const auto& chunk : e.all_chunks()) used.emplace(BlobKey{crypto::kDataBlob, chunk}, s.seq);
      }
    }
  }
  return used;
}

std::uint64_t total_size(const ObjectMap& objects) {
  std::uint64_t sum = 0;
  for (const auto& [id, info] : objects) sum += info.size;
  return sum;
}

// The location map of the segments that stay after the deletions, read again
// from storage: the old ones about to go are skipped, so no blob looks
// readable through a pack that is about to be deleted.
zub::Result<LocationMap> remaining_index(Repo& repo, const IdSet& doomed_segments, const PackSet& packs) {
  // The packs passed are the listing taken after the rewrite, so the new packs are known to the
  // merge.
  LocationMap map;
  const auto segments = ZUB_TRY(names(repo.storage(), "index/"));
  for (const auto& segment : segments) {
    if (doomed_segments.contains(segment)) continue;
    const auto sealed = ZUB_TRY(read_named(repo.storage(), "index/" + hex(segment), "index segment"));
    const auto record = ZUB_TRY(repo.open_packed(crypto::kIndexSegment, repo.id(), sealed));
    ZUB_TRY(merge_segment(map, record, packs));
  }
  return map;
}

zub::Result<PruneReport> run(Repo& repo, const PruneOptions& options) {
  auto& storage = repo.storage();
  PruneReport report;
  report.dry_run = options.dry_run;
  // Partial uploads are cleared only in a real run; a dry run writes and removes nothing.
  if (!options.dry_run) ZUB_TRY(storage.clear_partial());

  const auto snapshots = ZUB_TRY(repo.snapshots());
  report.snapshots = snapshots.size();
  const std::int64_t now = unix_now();
  const auto young = [&](const storage::ObjectInfo& info) {
    // is_old requires a known time, so an object whose listing gives none counts as young.
    return !prune::is_old(info.modified, info.is_modified_known, now, options.grace);
  };

  const ObjectMap packs = ZUB_TRY(objects(storage, "packs/"));
  PackSet listed;
  for (const auto& [id, info] : packs) listed.insert(id);

  // step 7: every segment, its entries kept for the merge
  const ObjectMap index_objects = ZUB_TRY(objects(storage, "index/"));
  std::vector<Segment> segments;
  LocationMap map;
  PackSet indexed;
  for (const auto& [name, info] : index_objects) {
    const auto sealed = ZUB_TRY(read_named(storage, "index/" + hex(name), "index segment"));
    const auto record = ZUB_TRY(repo.open_packed(crypto::kIndexSegment, repo.id(), sealed));
    Segment seg{name, !young(info), {}};
    ZUB_TRY(for_each_index_entry(record, [&](const IndexEntry& e) { seg.entries.push_back(e); }));
    for (const auto& e : seg.entries) {
      indexed.insert(e.location.pack);
      merge_location(map, e.id, e.location, listed);
    }
    segments.push_back(std::move(seg));
  }

  // steps 8 and 9
  const UsedMap used = ZUB_TRY(find_used(repo, snapshots, map));
  std::unordered_map<Id, PackInfo, IdHash> infos;
  // Every listed pack gets an entry, even one no used blob lands in.
  for (const auto& [id, info] : packs) infos[id].size = info.size;
  for (const auto& [key, seq] : used) {
    const auto at = map.find(key);
    // A used blob without a location stops the run before any write.
    if (at == map.end())
      return zub::Error::invalid_data(fmt::format(
          "prune stopped before changing anything: snapshot #{} needs blob {} that no index lists; run `zub backup "
          "check`",
          seq, short_hex(key.id)));
    const auto pack = infos.find(at->second.pack);
    if (pack == infos.end())
      return zub::Error::not_found(fmt::format(
          "pack {} is missing but the remaining snapshots need it; nothing was changed. Run `zub backup check`",
          short_hex(at->second.pack)));
    // A blob listed by several segments counts once, at the single place the map chose.
    pack->second.used += at->second.length;
    pack->second.blobs.emplace_back(key.id, at->second);
  }
  report.bytes_before = total_size(packs);

  // step 10
  std::vector<Id> to_delete, to_rewrite;
  for (const auto& [id, info] : packs) {
    const PackInfo& pi = infos[id];
    // Young comes first, so a young pack is kept even when unindexed or holding no used blob.
    if (young(info)) {
      ++report.packs_young;
    } else if (!indexed.contains(id)) {
      to_delete.push_back(id);
      ++report.packs_unindexed;
    } else if (pi.blobs.empty()) {
      to_delete.push_back(id);
    } else if (prune::is_wasteful(pi, options.max_waste)) {
      to_rewrite.push_back(id);
    }
  }
  std::sort(to_delete.begin(), to_delete.end(), id_less);
  std::sort(to_rewrite.begin(), to_rewrite.end(), id_less);
  report.packs_deleted = to_delete.size();
  report.packs_rewritten = to_rewrite.size();

  // the segments that go: every old one, and every young one naming a pack
  // that goes (else a merged segment, young itself, would name deleted packs
  // until it ages)
  const IdSet going(to_delete.begin(), to_delete.end());
  IdSet going_too(to_rewrite.begin(), to_rewrite.end());
  going_too.insert(going.begin(), going.end());
  std::vector<const Segment*> merged_segments;
  std::size_t old_count = 0;
  for (const auto& seg : segments) {
    bool goes = seg.is_old;
    if (seg.is_old) ++old_count;
    // A segment goes if it is old or any of its entries, used or not, names a pack that is deleted
    // or rewritten.
    for (std::size_t i = 0; !goes && i < seg.entries.size(); ++i) goes = going_too.contains(seg.entries[i].location.pack);
    if (goes) merged_segments.push_back(&seg);
  }

  if (options.dry_run) {
    std::uint64_t gone = 0;
    // The estimate takes off whole deleted packs and only the waste of rewritten ones: 10000
    // before, 3000 deleted and 500 wasted give 6500.
    for (const auto& id : to_delete) gone += infos[id].size;
    for (const auto& id : to_rewrite) gone += infos[id].waste();
    report.segments_merged = merged_segments.size();
    report.bytes_after = gone > report.bytes_before ? 0 : report.bytes_before - gone;
    return report;
  }
  // With nothing to remove and at most one old segment, merging would only replace a segment with
  // an equal one.
  if (to_delete.empty() && to_rewrite.empty() && old_count < 2) {
    report.bytes_after = report.bytes_before;
    return report;
  }

  // step 13: the sealed bytes are copied as they are; a blob's sealing does
  // not depend on its pack
  test_point("prune-before-rewrite");
  std::unordered_map<BlobKey, Location, BlobKeyHash> moved;
  IdSet new_packs;
  if (!to_rewrite.empty()) {
    BackupStats stats;
    PackWriter writer(repo);
    for (const auto& pack : to_rewrite) {
      auto blobs = infos[pack].blobs;
      // The stable sort by offset reads each old pack front to back.
      std::stable_sort(blobs.begin(), blobs.end(),
                       [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
      const std::string name = pack_path(pack);
      for (const auto& [id, loc] : blobs) {
        const auto sealed = ZUB_TRY(read_pack_range(storage, name, loc.offset, loc.length));
        // Any kind other than a tree blob is written as a data blob.
        const std::uint8_t kind = loc.kind == crypto::kTreeBlob ? crypto::kTreeBlob : crypto::kDataBlob;
        ZUB_TRY(writer.add_sealed(kind, id, sealed, stats));
      }
    }
    const auto entries = ZUB_TRY(std::move(writer).finish(stats));
    for (const auto& e : entries) {
      // Keyed by kind and id, like the used map, so a tree and a chunk of one id never collide.
      moved[BlobKey{e.location.kind, e.id}] = e.location;
      new_packs.insert(e.location.pack);
    }
  }
  report.packs_written = new_packs.size();
  test_point("prune-after-rewrite");

  // step 14: the used entries of every segment that goes, moved ones at their
  // new place
  BlobSet listed_by_going;
  for (const auto* seg : merged_segments)
    for (const auto& e : seg->entries) listed_by_going.insert(BlobKey{e.location.kind, e.id});
  std::vector<IndexEntry> merged;
  // A used blob that moved is listed at its new place; one listed by a going segment keeps its
  // current place; one listed only by staying segments is not repeated. Unused entries of going
  // segments are dropped.
  for (const auto& [key, seq] : used) {
    const auto m = moved.find(key);
    if (m != moved.end())
      merged.push_back(IndexEntry{key.id, m->second});
    else if (listed_by_going.contains(key))
      merged.push_back(IndexEntry{key.id, map.at(key)});
  }
  // Entries are ordered by id, then kind.
  std::sort(merged.begin(), merged.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return a.id != b.id ? a.id < b.id : a.location.kind < b.location.kind;
  });
  std::optional<Id> merged_name;
  if (!merged.empty()) {
    const auto sealed = ZUB_TRY(repo.seal_packed(crypto::kIndexSegment, repo.id(), encode_index_segment(merged)));
    // The segment is named by the BLAKE3 hash of its sealed bytes.
    merged_name = zub::blake3::hash(sealed);
    ZUB_TRY(storage.put("index/" + hex(*merged_name), sealed));
  }
  // a failed read-back takes back what this run wrote: readers choose between
  // two present places of a blob by listing order, and must never be sent to
  // a new pack that failed its verification
  const auto undo = [&](zub::Error e) -> zub::Error {
    if (merged_name) (void)storage.remove("index/" + hex(*merged_name));
    for (const auto& pack : new_packs) (void)storage.remove(pack_path(pack));
    return e;
  };
  test_point("prune-after-index");

  // step 15: read back through what stays, before anything is deleted
  IdSet doomed_segments;
  for (const auto* seg : merged_segments) doomed_segments.insert(seg->name);
  // Listed again so the new packs count as present.
  const ObjectMap packs_now = ZUB_TRY(objects(storage, "packs/"));
  PackSet listed_now;
  for (const auto& [id, info] : packs_now) listed_now.insert(id);
  const LocationMap after = ZUB_TRY(remaining_index(repo, doomed_segments, listed_now));
  for (const auto& [key, seq] : used) {
    const auto at = after.find(key);
    bool readable = at != after.end();
    if (readable) {
      const Location& loc = at->second;
      const auto p = packs_now.find(loc.pack);
      // The subtraction runs only after offset <= size held, so it cannot wrap: size 1000, offset
      // 900, length 200 fails because 200 > 100.
      readable = p != packs_now.end() && !going_too.contains(loc.pack) && loc.offset <= p->second.size &&
                 loc.length <= p->second.size - loc.offset;
    }
    if (!readable)
      return undo(zub::Error::invalid_data(fmt::format(
          "prune stopped before deleting anything: blob {} is not readable after rewriting", short_hex(key.id))));
  }
  std::vector<Id> written(new_packs.begin(), new_packs.end());
  std::sort(written.begin(), written.end(), id_less);
  for (const auto& pack : written) {
    const auto verified = verify_pack(repo, pack, after);
    if (!verified.ok())
      return undo(zub::Error(verified.error().kind(),
                             fmt::format("prune stopped before deleting anything: {}", verified.error().message())));
  }

  test_point("prune-before-segments");
  // steps 16 and 17
  for (const auto* seg : merged_segments) ZUB_TRY(storage.remove("index/" + hex(seg->name)));
  test_point("prune-after-segments");
  for (const auto& pack : to_delete) ZUB_TRY(storage.remove(pack_path(pack)));
  for (const auto& pack : to_rewrite) ZUB_TRY(storage.remove(pack_path(pack)));
  test_point("prune-after-packs");

  const ObjectMap final_packs = ZUB_TRY(objects(storage, "packs/"));
  // Measured from a fresh listing, so new packs count and removed ones do not.
  report.bytes_after = total_size(final_packs);
  report.segments_merged = merged_segments.size();
  return report;
}

}  // namespace

// The lock is taken in a dry run too.
zub::Result<PruneReport> prune_at(Repo& repo, const PruneOptions& options) {
  const Stopwatch clock;
  Lock lock = ZUB_TRY(Lock::take(repo.storage()));
  auto report = run(repo, options);
  // Released before the result is checked, so an error also leaves the lock free; secs is set only
  // on success.
  lock.release();
  if (!report.ok()) return report.error();
  report.value().secs = clock.seconds();
  return report;
}

}  // namespace backup::repo
