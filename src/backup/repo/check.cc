/*
 * Checks a repository without changing it, building a CheckReport step by step. It lists
 * snapshots, pack files and index segments, and merges every readable index entry into one
 * location map. From that map it derives the length each pack must reach and compares it with the
 * stored sizes. Walk then follows every snapshot's folder trees through the map, so a missing pack
 * is blamed on the first file that needs it, and packs no walk reached are reported afterwards.
 * With read_data every present pack is verified, and a run with no problems records the newest
 * listed snapshot.
 */
#include "backup/repo/check.h"

#include <fmt/format.h>

#include <unordered_map>

#include "backup/crypto/envelope.h"
#include "backup/repo/blob_read.h"
#include "backup/repo/objects.h"
#include "backup/repo/verified_state.h"
#include "backup/repo/verify_pack.h"
#include "util/platform.h"

namespace backup::repo {

namespace {

using NeededMap = std::unordered_map<Id, std::uint64_t, IdHash>;

// Shared across all snapshots of one check: seen makes each folder tree and data chunk be read or
// looked up once, and reported makes each missing pack be named once.
struct Walk {
  const BlobSource& src;
  const IdSet& missing;
  BlobSet seen;  // (kind, id): a folder tree and a file's chunk may share an id
  IdSet reported;
  std::vector<std::string>& problems;

  // A chunk already in seen returns at once, so a blob with no index entry is reported only for
  // the first path that needs it.
  void chunk(const Snapshot& snap, const std::string& path, const Id& id) {
    if (!seen.insert(BlobKey{crypto::kDataBlob, id}).second) return;
    const auto it = src.index.find(BlobKey{crypto::kDataBlob, id});
    if (it == src.index.end()) {
      problems.push_back(fmt::format("snapshot #{}: {} needs blob {} that no index lists", snap.seq, path,
                                     short_hex(id)));
      return;
    }
    const Id& pack = it->second.pack;
    // The missing set comes from step 5 of check, and reported.insert is true only the first time,
    // so other files in the same missing pack add nothing.
    if (missing.contains(pack) && reported.insert(pack).second)
      problems.push_back(fmt::format("pack {} is missing (first needed by snapshot #{}, file {})", short_hex(pack),
                                     snap.seq, path));
  }

  // Depth-first walk with an explicit stack of (folder path, tree id), starting at the snapshot's
  // tree with the empty path. A tree that fails to read is reported and its subtree skipped; it
  // stays in seen, so later snapshots sharing it do not report it again.
  void snapshot(const Snapshot& snap) {
    std::vector<std::pair<std::string, Id>> stack{{"", snap.tree}};
    while (!stack.empty()) {
      auto [folder, tree] = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(BlobKey{crypto::kTreeBlob, tree}).second) continue;
      auto entries = read_tree(src, tree);
      if (!entries.ok()) {
        problems.push_back(fmt::format("snapshot #{}: folder '{}': {}", snap.seq, folder, entries.error().message()));
        continue;
      }
      for (const auto& e : *entries) {
        std::string path = folder.empty() ? e.name : folder + "/" + e.name;
        if (e.kind == 1) {
          stack.emplace_back(std::move(path), e.subtree);
          continue;
        }
        for (const auto& id : e.all_chunks()) chunk(snap, path, id);
      }
    }
  }
};

}  // namespace

zub::Result<CheckReport> check(Repo& repo, bool read_data) {
  CheckReport report;
  auto& problems = report.problems;

  // 1. snapshots
  auto listing = ZUB_TRY(repo.readable_snapshots());
  problems = std::move(listing.problems);
  report.snapshots = listing.snapshots.size();

  // 2. pack files
  const ObjectMap pack_files = ZUB_TRY(objects(repo.storage(), "packs/"));
  PackSet present;
  for (const auto& [id, info] : pack_files) present.insert(id);

  // 3. index segments, each on its own: a bad one is a problem, not the end
  const auto segments = ZUB_TRY(names(repo.storage(), "index/"));
  report.index_segments = segments.size();
  IdSet referenced;
  LocationMap index;
  for (const auto& segment : segments) {
    auto sealed = read_named(repo.storage(), "index/" + hex(segment), "index segment");
    if (!sealed.ok()) {
      problems.push_back(sealed.error().message());
      continue;
    }
    auto record = repo.open_packed(crypto::kIndexSegment, repo.id(), *sealed);
    if (!record.ok()) {
      problems.push_back(record.error().message());
      continue;
    }
    // Every pack any entry names goes into referenced, whatever merge_location does with the
    // entry; unlisted_packs in step 9 is counted against this set.
    const auto merged = for_each_index_entry(*record, [&](const IndexEntry& e) {
      referenced.insert(e.location.pack);
      merge_location(index, e.id, e.location, present);
    });
    if (!merged.ok()) problems.push_back(merged.error().message());
  }

  // 4. the length each pack must have; an overflowing end cannot fit any file
  NeededMap needed;
  IdSet overflowing;
  for (const auto& [key, loc] : index) {
    std::uint64_t end = 0;
    // Example: blobs at offset 0 length 100 and offset 100 length 50 need a 150-byte pack. An end
    // past 2^64 is clamped to UINT64_MAX and its pack flagged, so it is reported truncated even if
    // a size could equal that maximum.
    if (__builtin_add_overflow(loc.offset, static_cast<std::uint64_t>(loc.length), &end)) {
      overflowing.insert(loc.pack);
      end = UINT64_MAX;
    }
    auto& n = needed[loc.pack];
    n = std::max(n, end);
  }
  report.packs = needed.size();

  // 5. pack lengths
  IdSet missing;
  // Missing packs are only collected here, so the walk can name the snapshot and file that first
  // needs each one.
  for (const auto& [pack, length] : needed) {
    const auto it = pack_files.find(pack);
    if (it == pack_files.end()) {
      missing.insert(pack);
    } else if (it->second.size < length || overflowing.contains(pack)) {
      problems.push_back(fmt::format("pack {} is truncated", short_hex(pack)));
    }
  }

  // 6. the trees of every snapshot, oldest first, each tree and blob once
  const BlobSource src{repo.storage(), index, repo.keys().data, repo.keys().id};
  Walk walk{src, missing, {}, {}, problems};
  for (const auto& snap : listing.snapshots) walk.snapshot(snap);

  // 7. missing packs no file led to
  for (const auto& pack : missing)
    if (!walk.reported.contains(pack))
      problems.push_back(
          fmt::format("pack {} is missing (listed by the index, needed by no snapshot)", short_hex(pack)));

  // 8. every referenced pack that exists, read whole
  if (read_data) {
    for (const auto& [pack, length] : needed) {
      if (!present.contains(pack)) continue;
      const auto n = verify_pack(repo, pack, index);
      if (n.ok()) {
        report.blobs_verified += *n;
      } else {
        problems.push_back(n.error().message());
      }
    }
  }

  // 9. leftovers
  for (const auto& [key, loc] : index)
    if (!walk.seen.contains(key)) ++report.unused_blobs;
  for (const auto& pack : present)
    if (!referenced.contains(pack)) ++report.unlisted_packs;

  // 10. the verified record
  if (read_data && problems.empty() && !listing.snapshots.empty()) {
    const std::uint64_t seq = listing.snapshots.back().seq;
    ZUB_TRY(mark_verified(repo, seq));
    report.latest_verified = seq;
  }
  return report;
}

// Builds the whole text in one string, then writes it with a single fwrite and flushes; the
// leftover line appears only when either count is non-zero.
void CheckReport::print(bool read_data) const {
  std::string out;
  for (const auto& p : problems) out += fmt::format("PROBLEM: {}\n", p);
  out += fmt::format("{} snapshot(s), {} index segment(s), {} pack(s){}\n", snapshots, index_segments, packs,
                     read_data ? fmt::format(", {} blobs decrypted and verified", blobs_verified) : "");
  if (unused_blobs + unlisted_packs != 0)
    out += fmt::format(
        "{} indexed blob(s) are used by no snapshot and {} pack file(s) are listed by no index (left by "
        "interrupted backups; harmless, and prune will reclaim them)\n",
        unused_blobs, unlisted_packs);
  out += problems.empty() ? "no problems found\n" : "PROBLEMS FOUND\n";
  if (latest_verified) out += fmt::format("\nsnapshot #{} and every older one are verified recoverable\n", *latest_verified);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace backup::repo
