// The block feed: the chunks of a list of files, in order, from blocks decoded
// in parallel on reader threads and held within a byte budget.
//
// with_feed() plans the fetches (block_plan.h), starts max(threads, 1) reader
// threads, runs the consumer on the calling thread and tears everything down
// before it returns, whatever the consumer did. The consumer asks for the chunks
// of the regular files among the entries, in list order, through chunk(); every
// chunk comes back rebuilt (weight layouts, XOR deltas) and checked against its
// digest. Decoded blocks, held or on their way, count against one byte budget
// (decode_budget.h).
//
// The digests of chunks stored as they are (no layout, no delta) are checked on
// the reader thread that decoded their block, over the very buffer that then
// travels to the feed: each fetch checks the reads the plan serves from it, and
// the consumer only looks the verdict up. Rebuilt chunks are checked on the
// consumer once rebuilt.
//
// Damage is local: a block that cannot be read or decoded fails every read of
// it, and a chunk that does not match its digest fails alone; the feed stays in
// step and serves the reads after them. Only a fault of the feed itself (reads
// asked out of order, readers gone) ends the job: broken() then holds it and
// every later call fails with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "feed/block_plan.h"
#include "feed/decode_budget.h"
#include "format/file_entry.h"
#include "format/index.h"
#include "options/window.h"
#include "util/bytes.h"
#include "util/error.h"

namespace pack {

// What the feed needs of an open archive. read_block is called from several
// reader threads at once and must give exactly the block's raw length.
struct FeedSource {
  const format::Index* index = nullptr;
  std::uint16_t version = 0;
  std::function<zub::Result<zub::Bytes>(std::uint64_t block)> read_block;
};

// A decoded block, or the compacted copy of the chunk ranges still to come.
struct Held {
  zub::Bytes bytes;
  std::optional<std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t>> ranges;
};

class BlockChannel;

// The planned reads of one job and, per read, the chunk it was planned for.
struct PlannedReads {
  std::vector<ChunkRead> reads;
  std::vector<std::uint32_t> ids;
};

// What a reader sends for one fetch position: the decoded block, and a verdict
// per read that the plan serves from this fetch (kUnchecked, kPassed, kMismatch).
struct Fetched {
  static constexpr std::uint8_t kUnchecked = 0, kPassed = 1, kMismatch = 2;
  zub::Result<zub::Bytes> bytes = zub::Bytes();
  std::vector<std::uint8_t> verdicts;
};

class BlockFeed {
 public:
  // `served[k]`: the read positions served from fetch position k, ascending.
  // `reads` and `served` must outlive the feed.
  BlockFeed(const format::Index& index, const PlannedReads& reads, BlockPlan plan,
            const std::vector<std::vector<std::size_t>>& served, Window& window, DecodeBudget& budget,
            BlockChannel& channel);
  ~BlockFeed();

  // The next planned chunk read; the view is valid until the next call. A
  // damaged block's error is returned for each of its reads.
  zub::Result<zub::ByteView> get(std::uint64_t block, std::uint32_t offset, std::uint32_t length);

  // Whether the bytes of the read just served matched chunk `id`'s digest, as
  // the reader thread found over those bytes; nullopt when it did not check
  // them (a rebuilt chunk, or a read planned for another chunk).
  std::optional<bool> checked(std::uint32_t id) const;

  // The job's byte budget, which the consumer's own work counts against too.
  DecodeBudget& budget() { return budget_; }

  // The fault that ended the job, if one did.
  const std::optional<zub::Error>& broken() const { return broken_; }

 private:
  void settle(std::uint64_t block);
  zub::Result<void> start_step(const PlanStep& step);
  zub::Error fail(const char* message);
  void drop(std::uint64_t block);

  const std::vector<ChunkRead>& reads_;
  const std::vector<std::uint32_t>& ids_;
  std::vector<std::uint8_t> verdicts_;  // per read, from the fetch that serves it
  BlockPlan plan_;
  const std::vector<std::vector<std::size_t>>& served_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> positions_;  // block -> read positions
  std::vector<std::uint64_t> remaining_;  // per read: distinct bytes of its block that later reads want
  const format::Index& index_;
  Window& window_;
  DecodeBudget& budget_;
  BlockChannel& channel_;
  std::unordered_map<std::uint64_t, Held> held_;
  std::unordered_map<std::uint64_t, zub::Error> failed_;  // blocks that did not decode
  std::optional<zub::Error> broken_;
  std::map<std::size_t, Fetched> parked_;
  std::size_t next_fetch_ = 0;
  std::size_t cursor_ = 0;
  std::size_t step_ = 0;
};

// A chunk's bytes: a view into the feed, or an owned buffer once rebuilt.
struct ChunkBytes {
  zub::ByteView view;
  zub::Bytes owned;
  bool is_owned = false;
  zub::ByteView bytes() const { return is_owned ? zub::ByteView(owned) : view; }
};

// The chunk's original bytes (before layout and delta coding), checked. A
// damaged chunk's error names its block in a context line ("block 3: chunk
// checksum mismatch"); its read is used up all the same.
zub::Result<ChunkBytes> chunk(const FeedSource& source, BlockFeed& feed, std::uint32_t id);

// The digest rule of the archive's version ("chunk checksum mismatch").
zub::Result<void> verify_chunk_digest(std::uint16_t version, const format::ChunkRef& chunk, zub::ByteView bytes);

// The reads of the regular files among `entries`, a delta's base before it.
std::vector<ChunkRead> read_list(const format::Index& index, std::span<const format::FileEntry* const> entries);
PlannedReads planned_reads(const format::Index& index, std::span<const format::FileEntry* const> entries);

// For every fetch position of `plan`, the read positions it serves: those of
// its step and of the later steps that read the block from what is held.
std::vector<std::vector<std::size_t>> served_reads(const BlockPlan& plan, std::size_t reads);

// Held-bytes budget of a job: max(threads, 4) x 32 MiB.
std::uint64_t feed_budget(std::size_t threads);

// Runs `consumer` with a feed over `entries` (see the file comment).
zub::Result<void> with_feed(const FeedSource& source, std::span<const format::FileEntry* const> entries,
                            std::size_t threads, const std::function<zub::Result<void>(BlockFeed&)>& consumer);

}  // namespace pack
