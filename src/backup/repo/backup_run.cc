/*
 * Runs one backup of a folder or file under the repository's writer lock, and gives restore a blob
 * reader over a freshly loaded index. backup takes the lock and the start time, then run_locked
 * does the work. run_locked clears partial uploads and takes the last snapshot as parent. It loads
 * an index trimmed to packs that exist and lists the source, through the journal scan when it can
 * and by a full walk otherwise. It then hands the inputs to backup_pass, whose blobs reach a
 * PackWriter through a WriterSink. Once the pass ends, it finishes the writer and stores an index
 * segment, then the snapshot, then the local state, in that order.
 */
#include "backup/repo/backup_run.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "backup/journal/journal_scan.h"
#include "backup/repo/backup_pass.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/objects.h"
#include "backup/repo/pack_writer.h"
#include "backup/repo/stopwatch.h"
#include "backup/storage/lock.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "util/text.h"
#include "walk/walk.h"

namespace backup::repo {

namespace {

// Kind tags handed to seal_packed for the index segment and the snapshot object.
constexpr std::uint8_t kIndexSegment = 4;
constexpr std::uint8_t kSnapshotKind = 5;

// Dedup against the run's index and the pack writer's accepted blobs.
class WriterSink : public BlobSink {
 public:
  // Both references must outlive the sink; run_locked creates index and writer first, in the same
  // scope.
  WriterSink(const LocationMap& index, PackWriter& writer) : index_(index), writer_(writer) {}
  bool has(std::uint8_t kind, const Id& id) const override {
    // A blob counts as present when the trimmed index knows it or the writer already took it in
    // this run, so the same chunk met twice is handed over once.
    return index_.count(BlobKey{kind, id}) > 0 || writer_.has(kind, id);
  }
  zub::Result<void> add(std::uint8_t kind, const Id& id, zub::ByteView plaintext, BackupStats& stats) override {
    // No check of its own: callers are expected to ask has first, and add passes straight to the
    // writer.
    return writer_.add(kind, id, plaintext, stats);
  }

 private:
  const LocationMap& index_;
  PackWriter& writer_;
};

std::int64_t wall_seconds() {
  const auto now = zub::platform::current().now();
  // A clock before the epoch gives 0 rather than a negative start time, e.g. tv_sec -5 becomes 0.
  return now.tv_sec < 0 ? 0 : static_cast<std::int64_t>(now.tv_sec);
}

// The source's metadata, following a symbolic link, says folder.
bool is_folder(const std::string& source) {
  // stat follows a symbolic link, so a link to a folder counts as a folder; a failed stat counts
  // as not a folder, which sends the run to the full walk.
  const auto st = zub::platform::current().stat(source);
  return st.ok() && S_ISDIR(st->st_mode);
}

// A content-named object: "{prefix}{hex of the plain BLAKE3 of its bytes}".
zub::Result<Id> put_named(storage::Storage& storage, const std::string& prefix, zub::ByteView sealed) {
  // The name comes from the sealed bytes, not the plaintext, so the object's name always matches
  // what is stored.
  const Id id = zub::blake3::hash(sealed);
  ZUB_TRY(storage.put(prefix + hex(id), sealed));
  return id;
}

zub::Result<BackupResult> run_locked(Repo& repo, const std::string& source, const std::string& host,
                                     const BackupOptions& options, std::int64_t start) {
  auto& storage = repo.storage();
  // Leftovers of an interrupted run are cleared before anything is read or written.
  ZUB_TRY(storage.clear_partial());
  const auto snapshots = ZUB_TRY(repo.snapshots());
  // An empty repository has no parent: nothing is reused and the snapshot later gets sequence
  // number 1.
  const Snapshot* parent = snapshots.empty() ? nullptr : &snapshots.back();

  PackSet packs;
  // The pack names are listed first so that index entries pointing at removed packs can be dropped
  // below.
  for (const auto& id : ZUB_TRY(names(storage, "packs/"))) packs.insert(id);
  LocationMap index = ZUB_TRY(repo.load_index(packs));
  // a blob counts as stored only while its pack exists
  std::erase_if(index, [&](const auto& kv) { return !packs.contains(kv.second.pack); });

  BackupResult result;
  BackupStats& stats = result.stats;
  const BlobSource trees = blob_source(repo, index);
  // Filled by the journal scan, then reset and refilled by the walk if the scan gives no listing.
  std::uint64_t skipped = 0;
  std::optional<std::vector<pack::InputFile>> listed;
  // The journal scan needs a parent tree to compare with, a source folder, and no read_all; any
  // other case goes straight to the walk.
  if (options.changes && parent && !options.read_all && is_folder(source)) {
    const TreeReader read = [&trees](const Id& id) { return read_tree(trees, id); };
    auto outcome = journal_scan::scan(read, source, parent->tree, *options.changes, skipped);
    // The outcome is one of three: a listing, a refusal with its reason, or an error reading the
    // parent; the last two only record why in stats.journal.refused.
    if (auto* done = std::get_if<journal_scan::Done>(&outcome)) {
      listed = std::move(done->inputs);
      stats.journal = done->info;
    } else if (auto* refused = std::get_if<journal_scan::Refused>(&outcome)) {
      stats.journal.refused = std::move(refused->reason);
    } else {
      stats.journal.refused =
          fmt::format("the previous snapshot could not be read ({})", std::get<zub::Error>(outcome).message());
    }
  }
  if (!listed) {
    // what the scan counted before it gave up belongs to no snapshot
    skipped = 0;
    // The callback prints and counts each unreadable path and returns ok, so the walk goes on; any
    // error the walk itself returns fails the run.
    listed = ZUB_TRY(pack::collect_with(source, [&](const std::string& path, const zub::Error& e) -> zub::Result<void> {
      print_skipped(path, e);
      ++skipped;
      return zub::ok();
    }));
  }
  std::vector<pack::InputFile>& inputs = *listed;
  // The listing's skips come first; backup_pass adds the files it cannot read.
  stats.skipped = skipped;

  PackWriter writer(repo);
  WriterSink sink(index, writer);
  const auto& cfg = repo.config();
  chunker::Chunker chunker(repo.gear(), {cfg.chunk_min, cfg.chunk_avg, cfg.chunk_max});
  // Previous trees are read through the trimmed index, so a file whose blobs sat in a removed pack
  // cannot be reused and is read again.
  const PassContext ctx{{chunker, repo.keys().id}, sink, trees, parent, options};
  const Id root = ZUB_TRY(backup_pass(inputs, ctx, stats));

  // finish consumes the writer and gives the entries stored in this run; stats.packs counts their
  // distinct packs, e.g. three blobs in two packs give 2, and an unchanged run gives 0.
  const auto stored = ZUB_TRY(std::move(writer).finish(stats));
  std::unordered_set<Id, IdHash> used_packs;
  for (const auto& e : stored) used_packs.insert(e.location.pack);
  stats.packs = used_packs.size();

  // One segment per run, written only after the packs it names are finished; a run that stored
  // nothing adds no index object.
  if (!stored.empty()) {
    const auto sealed = ZUB_TRY(repo.seal_packed(kIndexSegment, repo.id(), encode_index_segment(stored)));
    Stopwatch write_time;
    ZUB_TRY(put_named(storage, "index/", sealed));
    stats.write_secs += write_time.seconds();
  }

  Snapshot& snap = result.snapshot;
  // Follows the parent's number, e.g. parent 7 gives 8.
  snap.seq = parent ? parent->seq + 1 : 1;
  snap.time = start;
  snap.host = host;
  snap.source = options.source_text ? *options.source_text : zub::utf8_lossy(source);
  snap.tree = root;
  if (parent) snap.parent = parent->id;
  // The count is clamped to fit the snapshot's 32-bit field.
  snap.skipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(stats.skipped, UINT32_MAX));
  const auto sealed = ZUB_TRY(repo.seal_packed(kSnapshotKind, repo.id(), snap.encode()));
  Stopwatch write_time;
  // From here the snapshot is stored and its id is the hash of its sealed bytes.
  snap.id = ZUB_TRY(put_named(storage, "snapshots/", sealed));
  stats.write_secs += write_time.seconds();

  // the snapshot is durable now: a failed state write must not turn it into
  // a failed run
  if (auto r = repo.remember(snap.seq); !r.ok()) {
    const std::string line = fmt::format("warning: snapshot #{} is saved, but the local state could not be written: {}\n",
                                         snap.seq, r.error().message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return result;
}

}  // namespace

BlobSource blob_source(Repo& repo, const LocationMap& index) {
  return BlobSource{repo.storage(), index, repo.keys().data, repo.keys().id};
}

zub::Result<BackupResult> backup(Repo& repo, const std::string& source, const std::string& host,
                                 BackupOptions options) {
  // The lock is held before the start time is read and across the whole run.
  Lock lock = ZUB_TRY(Lock::take(repo.storage()));
  const std::int64_t start = wall_seconds();
  auto result = run_locked(repo, source, host, options, start);
  // Released whether run_locked succeeded or failed, before its result is returned.
  lock.release();
  return result;
}

zub::Result<RestoreCounts> restore_with(Repo& repo, const Snapshot& snapshot, const std::string& destination,
                                        const std::vector<std::string>& files, const RestoreOptions& options) {
  // The index comes from repo.index(), without the trimming to existing packs that backup applies.
  const LocationMap index = ZUB_TRY(repo.index());
  return restore_with(blob_source(repo, index), snapshot, destination, files, options);
}

}  // namespace backup::repo
