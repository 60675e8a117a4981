/*
 * Packs a list of inputs into compressed blocks followed by an index segment and a footer.
 * pack_core starts the compression workers and one block-writer thread, runs the producer on the
 * calling thread through a Builder that feeds the job channel, and joins every thread through
 * ThreadScope before reading either result. It then appends the new blocks to any base index and
 * adds a snapshot expressed as copy and new edits against the base's newest list. Finally it
 * writes the zstd-compressed segment, chained onto the base when depth and size allow, and the
 * footer. pack_to_file wraps this in a staged output that gets an 8-byte header first and is
 * published only on success.
 */
#include "pack/pipeline.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "archive/layout.h"
#include "codec/codec.h"
#include "pack/block_writer.h"
#include "pack/builder.h"
#include "pack/early_lzma.h"
#include "pack/producer.h"
#include "staging/staging.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "util/text.h"

namespace pack {
namespace {

using zub::Bytes;
using zub::Error;
using zub::Result;

constexpr std::uint64_t kMinBlock = 4'194'304;
constexpr std::uint32_t kMaxChainedDepth = 16;

// The new snapshot as edits against the base's newest entry list.
format::Snapshot build_snapshot(std::int64_t time, std::vector<format::FileEntry> entries,
                                const std::vector<const format::FileEntry*>& previous) {
  format::Snapshot s;
  s.time = time;
  // Maps each previous name to its slot; if a name appears twice, the later slot wins.
  std::map<std::string, std::size_t> position;
  for (std::size_t j = 0; j < previous.size(); ++j) position[previous[j]->name] = j;
  // Each previous slot can be copied at most once, even if several new entries carry its name.
  std::vector<bool> used(previous.size());
  for (auto& e : entries) {
    const auto it = position.find(e.name);
    // An entry is copied only when its name is found, that slot is still free, and the whole entry
    // compares equal; any difference makes it a new entry.
    if (it != position.end() && !used[it->second] && *previous[it->second] == e) {
      const auto j = static_cast<std::uint32_t>(it->second);
      // Consecutive slots extend the open copy run, so matches at slots 3, 4 and 5 give the single
      // edit {copy, 3, 3}.
      if (!s.edits.empty() && s.edits.back().tag == format::Edit::kCopy &&
          s.edits.back().start + s.edits.back().count == j)
        s.edits.back().count += 1;
      else
        s.edits.push_back({format::Edit::kCopy, j, 1});
      used[j] = true;
      continue;
    }
    // New entries are counted in runs with start 0, and the entries themselves are kept in order
    // in s.entries.
    if (!s.edits.empty() && s.edits.back().tag == format::Edit::kNew)
      s.edits.back().count += 1;
    else
      s.edits.push_back({format::Edit::kNew, 0, 1});
    s.entries.push_back(std::move(e));
  }
  return s;
}

// Ends the run's threads on every path: closes the job channel, then joins the
// writer and the workers.
struct ThreadScope {
  Channel<Job>& jobs;
  EarlyLzma* early;
  std::thread writer;
  std::vector<std::thread> workers;
  // Makes close_jobs idempotent, so the explicit join and the destructor drop the job sender only
  // once.
  bool jobs_open = true;

  void close_jobs() {
    if (jobs_open) jobs.drop_sender();
    jobs_open = false;
  }
  void join() {
    // The job channel is closed before any join because the workers read from it.
    close_jobs();
    if (writer.joinable()) writer.join();
    for (auto& w : workers)
      if (w.joinable()) w.join();
    // before the jobs left in the channel are dropped with their bytes
    if (early) early->stop();
  }
  ~ThreadScope() { join(); }
};

}  // namespace

// Zero threads count as one, for example 100 MiB over 8 threads gives 13,107,200 bytes, which lies
// inside 4 MiB to 32 MiB. The upper bound is raised to at least kMinBlock, so std::clamp always
// gets lo <= hi.
std::uint64_t run_block_size(std::uint64_t total, std::size_t threads, std::uint64_t block_size) {
  const std::uint64_t t = std::max<std::size_t>(threads, 1);
  return std::clamp(total / t, kMinBlock, std::max(block_size, kMinBlock));
}

Result<PackStats> pack_core(const std::vector<InputFile>& inputs, const Options& options, BufferedWriter& writer,
                            std::uint64_t start, const BaseState* base, const BlockCodecs& codecs) {
  // Block numbers are narrowed to 32 bits below, so a larger base is refused up front.
  if (base && base->index.blocks.size() > 0xFFFFFFFFull) return codec::invalid("too many blocks");
  const std::size_t t = std::max<std::size_t>(options.threads, 1);
  std::uint64_t total = 0;
  for (const auto& in : inputs) total += in.size;
  const std::uint64_t block_size = run_block_size(total, t, options.block_size);
  const auto base_blocks = static_cast<std::uint32_t>(base ? base->index.blocks.size() : 0);

  // the archive being written is never read as its own input
  std::optional<FileId> output;
  // If the stat fails, output stays empty and no input is excluded as the archive itself.
  if (auto st = writer.file().stat(); st.ok()) output = FileId{st->st_dev, st->st_ino};

  std::vector<const format::FileEntry*> previous;
  // The newest snapshot's file list, against which the new snapshot's edits are built.
  if (base && !base->index.snapshots.empty())
    previous = format::snapshot_files(base->index.snapshots, base->index.snapshots.size() - 1);
  std::map<std::string, format::FileEntry> base_entries;
  for (const auto* e : previous) base_entries[e->name] = *e;

  Window window(std::max<std::size_t>(2 * t, 1));
  // Balanced mode compresses every block but an incompressible one whole
  // with LZMA2: begun as the block fills, the last blocks are not left to
  // compress alone at the end. Injected codecs keep the whole-block calls.
  std::optional<EarlyLzma> early;
  // The codecs are compared by address, so any injected codec set turns off early LZMA even in
  // balanced mode.
  if (options.mode == kBalanced && &codecs == &default_codecs()) early.emplace(t, std::min<std::size_t>(t, 4));
  std::optional<EarlyCodecs> early_codecs;
  if (early) early_codecs.emplace(codecs, *early);
  const BlockCodecs& used = early_codecs ? static_cast<const BlockCodecs&>(*early_codecs) : codecs;
  Channel<Job> jobs(t, 1);
  Channel<Done> done(0, t);
  std::optional<Result<WrittenBlocks>> written;
  bool writer_crashed = false;
  std::atomic<std::size_t> live_workers{t};
  // Starts as an error, so a path that never runs produce still reports a failure.
  Result<Produced> produced = Error::other("packing stopped");
  {
    ThreadScope threads{jobs, early ? &*early : nullptr, {}, {}};
    for (std::size_t i = 0; i < t; ++i) {
      try {
        // Each worker drops its done sender on exit. The last one to leave stops early encoding
        // and drops the job receiver, so a blocked producer is released.
        threads.workers.emplace_back([&] {
          compression_worker(options.mode, jobs, done, used);
          done.drop_sender();
          // with no worker left, a producer waiting to send gives up; the
          // blocks it can no longer send are freed unread by early encoders
          if (live_workers.fetch_sub(1) == 1) {
            if (early) early->stop();
            jobs.drop_receiver();
          }
        });
      } catch (...) {
        // Worker i failed to start. The done senders of workers i..t-1 are dropped and the live
        // count is lowered by t-i; if no started worker is still running, the job receiver is
        // dropped too. Returning then joins the started threads through ThreadScope.
        for (std::size_t k = i; k < t; ++k) done.drop_sender();
        if (live_workers.fetch_sub(t - i) == t - i) jobs.drop_receiver();
        return Error::other("cannot start the compression workers");
      }
    }
    try {
      threads.writer = std::thread([&] {
        try {
          written = block_writer(done, writer, window, start, base_blocks);
        } catch (...) {
          // A thrown writer drops the done receiver and aborts the window, so workers and the
          // producer stop waiting on it.
          writer_crashed = true;
          done.drop_receiver();
          window.abort();
        }
      });
    } catch (...) {
      return Error::other("cannot start the archive writer");
    }

    Builder builder(base ? base->index.chunks : std::vector<format::ChunkRef>{}, jobs, window, block_size,
                    base_blocks);
    if (early) builder.use_early(&*early);
    try {
      produced = produce(inputs, options, base_entries, std::move(builder), output);
    } catch (const std::bad_alloc&) {
      produced = Error::other("out of memory while packing");
    }
    if (produced.ok() && !options.quiet) std::fputs("  compressing the last blocks...\n", stderr);
    // Joined explicitly so that written and produced are complete before they are read below.
    threads.join();
  }
  // A writer failure is reported before a producer failure.
  if (writer_crashed || !written) return Error::other("archive writer crashed");
  if (!written->ok()) return std::move(*written).take_error();
  if (!produced.ok()) return std::move(produced).take_error();
  WrittenBlocks blocks = std::move(**written);
  Produced p = std::move(*produced);

  format::Index index;
  if (base) {
    // Base blocks and snapshots are kept, but chunks are replaced by p.chunks because the Builder
    // was seeded with the base chunks.
    index.blocks = base->index.blocks;
    index.snapshots = base->index.snapshots;
  }
  std::uint64_t stored_total = 0;
  for (const auto& b : blocks.blocks) stored_total += b.stored;
  index.blocks.insert(index.blocks.end(), blocks.blocks.begin(), blocks.blocks.end());
  // The new blocks lie back to back from start, so the index segment begins right after their
  // stored bytes.
  const std::uint64_t index_offset = start + stored_total;
  index.chunks = std::move(p.chunks);

  const std::int64_t now = zub::platform::current().now().tv_sec;
  index.snapshots.push_back(build_snapshot(std::max<std::int64_t>(now, 0), std::move(p.entries), previous));
  const std::uint64_t snapshot_count = index.snapshots.size();

  Bytes segment;
  bool chained = false;
  std::optional<format::ChainLink> link;
  // A chained segment is encoded first so that its size can be measured. It is kept while depth <
  // 16 and the chain stays within the full segment: with full 10,000 and chain 6,000, a 3,000-byte
  // segment chains, while a 5,000-byte one falls back to a full segment.
  if (base) {
    link = format::ChainLink{start, base_blocks, static_cast<std::uint32_t>(base->index.chunks.size()),
                             static_cast<std::uint32_t>(base->index.snapshots.size()), base->depth + 1};
    segment = format::Index::encode_part(index, format::kFeatureMetadata | format::kFeatureEdits |
                                                    format::kFeatureChained, link);
    chained = base->depth < kMaxChainedDepth && segment.size() + base->chain_length <= base->full_length;
  }
  if (!chained) {
    link.reset();
    segment = format::Index::encode_part(index, format::kFeatureMetadata | format::kFeatureEdits, std::nullopt);
  }
  // The just-encoded segment is decoded again. When chained, it is decoded onto the base counts
  // truncated from index; otherwise it is decoded from nothing.
  if (chained) {
    index.blocks.resize(base_blocks);
    index.chunks.resize(link->base_chunks);
    index.snapshots.resize(link->base_snapshots);
    ZUB_TRY(format::Index::decode_onto(segment, format::kIndexVersion, std::move(index)));
  } else {
    index = format::Index();
    ZUB_TRY(format::Index::decode_onto(segment, format::kIndexVersion, std::nullopt));
  }

  const Bytes stored = ZUB_TRY(codec::compress_zstd(segment, 19));
  ZUB_TRY(writer.write(stored));
  // The footer records where the stored segment starts, its stored size and its raw size.
  ZUB_TRY(writer.write(encode_footer(make_footer(index_offset, stored, segment.size()))));
  ZUB_TRY(writer.flush());

  PackStats stats = p.stats;
  stats.snapshot = snapshot_count;
  stats.stored_by_kind = blocks.stored_by_kind;
  stats.codecs_by_kind = blocks.codecs_by_kind;
  // 44 is the footer's byte length.
  stats.archive_size = index_offset + stored.size() + 44;
  return stats;
}

Result<PackStats> name_archive(Result<PackStats> r, const std::string& path) {
  // Only an error with no context yet gets the archive path; one that already names an input keeps
  // its own context.
  if (!r.ok() && r.error().contexts().empty()) r.error().context(zub::display_text(path));
  return r;
}

namespace {

Result<PackStats> pack_unnamed(const std::vector<InputFile>& inputs, const Options& options, const std::string& path,
                               const BlockCodecs& codecs) {
  if (path.find('\0') != std::string::npos) return zub::platform::nul_in_path();
  // The path is split at the last slash: "/a.zub" gives folder "/", "a.zub" gives ".", and "dir/"
  // gives an empty name that is refused.
  const auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  if (slash == 0) folder = "/";
  if (folder.empty()) folder = ".";
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !zub::is_utf8(name))
    return codec::invalid("archive filename must be valid UTF-8");

  PendingOutput out = ZUB_TRY(create_output(folder, name));
  // The header fills the first 8 bytes, which is why pack_core starts its blocks at offset 8.
  ZUB_TRY(out.writer()->write(encode_header()));
  PackStats stats = ZUB_TRY(pack_core(inputs, options, *out.writer(), 8, nullptr, codecs));
  // Publishing happens only after pack_core has written and flushed everything.
  ZUB_TRY(out.publish());
  return stats;
}

}  // namespace

Result<PackStats> pack_to_file(const std::vector<InputFile>& inputs, const Options& options, const std::string& path,
                               const BlockCodecs& codecs) {
  return name_archive(pack_unnamed(inputs, options, path, codecs), path);
}

}  // namespace pack
