/*
 * Implements the block feed: planned_reads lists one read per chunk with a delta's base just
 * before it, plan_blocks orders the fetches, and served_reads maps each fetch position to the
 * reads it serves. with_feed starts reader threads that claim fetch positions from an atomic
 * counter, decode blocks within the window and byte budget, check plain chunk digests with
 * check_fetch and send the results through a BlockChannel. On the consumer thread, BlockFeed takes
 * fetches strictly in fetch order, parking any that arrive early, and holds decoded blocks. It
 * serves get() calls that must follow the planned read order, and at each step change it compacts
 * or releases the block just left. chunk() rebuilds layouts and deltas on top of get() and
 * verifies digests. Teardown aborts the window and budget, closes the channel and joins every
 * reader.
 */
#include "feed/block_feed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "util/blake3.h"

namespace pack {

namespace {

zub::Error invalid(const char* m) { return zub::Error::invalid_data(m); }

using Message = std::pair<std::size_t, Fetched>;

}  // namespace

// Bounded, many senders, one receiver. Receiving reports disconnection once
// every sender is gone and the queue is empty; sending fails once the receiver
// is gone.
class BlockChannel {
 public:
  // `senders` is the number of sender_done calls that must arrive before receive reports
  // disconnection.
  BlockChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  bool send(Message m) {
    std::unique_lock lock(mutex_);
    // A full queue blocks the sender until a slot frees or close_receiver runs; in the latter case
    // the sender gets false and its reader thread exits.
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || !receiver_alive_; });
    if (!receiver_alive_) return false;
    queue_.push_back(std::move(m));
    not_empty_.notify_one();
    return true;
  }
  std::optional<Message> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    // An empty queue here means every sender is done; messages queued before the last sender_done
    // are still delivered first.
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return m;
  }
  void sender_done() {
    const std::lock_guard lock(mutex_);
    --senders_;
    not_empty_.notify_all();
  }
  void close_receiver() {
    const std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    // Queued messages are discarded because no one will receive them.
    queue_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Message> queue_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool receiver_alive_ = true;
};

BlockFeed::BlockFeed(const format::Index& index, const PlannedReads& reads, BlockPlan plan,
                     const std::vector<std::vector<std::size_t>>& served, Window& window, DecodeBudget& budget,
                     BlockChannel& channel)
    : reads_(reads.reads),
      ids_(reads.ids),
      verdicts_(reads_.size(), Fetched::kUnchecked),
      plan_(std::move(plan)),
      served_(served),
      index_(index),
      window_(window),
      budget_(budget),
      channel_(channel) {
  // Positions are pushed in ascending read order, which the lower_bound in settle relies on.
  for (std::size_t i = 0; i < reads_.size(); ++i) positions_[reads_[i].block].push_back(i);
  remaining_.resize(reads_.size());
  // Walking backwards, remaining_[i] is the total length of the distinct (offset, length) ranges
  // that reads after i want from the same block. Example: block 7 read as (0,4),(4,4),(0,4) gives
  // remaining 8, 4, 0.
  std::unordered_map<std::uint64_t, std::pair<std::set<std::pair<std::uint32_t, std::uint32_t>>, std::uint64_t>> later;
  for (std::size_t i = reads_.size(); i-- > 0;) {
    auto& [ranges, total] = later[reads_[i].block];
    remaining_[i] = total;
    if (ranges.emplace(reads_[i].offset, reads_[i].length).second) total += reads_[i].length;
  }
}

BlockFeed::~BlockFeed() = default;

// The first fault sticks, so later failures return that first error rather than their own message.
zub::Error BlockFeed::fail(const char* message) {
  if (!broken_) broken_ = invalid(message);
  return *broken_;
}

// The budget is released by the size actually held, which is smaller once settle has compacted the
// block.
void BlockFeed::drop(std::uint64_t block) {
  const auto h = held_.find(block);
  if (h == held_.end()) return;
  budget_.release(h->second.bytes.size());
  held_.erase(h);
}

void BlockFeed::settle(std::uint64_t block) {
  auto node = held_.extract(block);
  if (node.empty()) return;
  Held old = std::move(node.mapped());
  const auto& uses = positions_[block];
  // settle runs before get advances cursor_, so cursor_ is the first read of the next step here
  // and the search finds the block's next use at or after it.
  auto it = std::lower_bound(uses.begin(), uses.end(), cursor_);
  if (it == uses.end()) {  // not used again: dropped
    budget_.release(old.bytes.size());
    return;
  }
  // Copying what is still wanted at every step change is quadratic when files
  // alternate between blocks; keep the held bytes until the ranges still wanted
  // have shrunk to half of them, so each block is copied O(log n) times and
  // held bytes stay within twice the planned ones.
  if (cursor_ > 0 && remaining_[cursor_ - 1] * 2 > old.bytes.size()) {
    held_.emplace(block, std::move(old));
    return;
  }
  Held compact;
  compact.ranges.emplace();
  // one allocation for what is copied: growing by doubling copies and faults in
  // the pages again
  const std::uint64_t wanted = cursor_ > 0 ? remaining_[cursor_ - 1] : 0;
  compact.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, old.bytes.size())));
  for (; it != uses.end(); ++it) {
    const ChunkRead& r = reads_[*it];
    const auto key = std::make_pair(r.offset, r.length);
    // A range wanted by several later reads is copied only once.
    if (compact.ranges->count(key)) continue;
    std::size_t start;
    // In an already compacted copy, a range is found through its map entry and ranges absent from
    // it are skipped; an uncompacted block is addressed by the read's offset.
    if (old.ranges) {
      const auto found = old.ranges->find(key);
      if (found == old.ranges->end()) continue;
      start = found->second;
    } else {
      start = r.offset;
    }
    // Out-of-bounds ranges are not copied; get reports them when they are read.
    if (start > old.bytes.size() || r.length > old.bytes.size() - start) continue;
    compact.ranges->emplace(key, compact.bytes.size());
    compact.bytes.insert(compact.bytes.end(), old.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         old.bytes.begin() + static_cast<std::ptrdiff_t>(start + r.length));
  }
  // If nothing was copied the whole block is released; otherwise the budget keeps counting just
  // the compacted size.
  const std::size_t kept = compact.ranges->empty() ? 0 : compact.bytes.size();
  budget_.release(old.bytes.size() - std::min(kept, old.bytes.size()));
  if (!compact.ranges->empty()) held_.emplace(block, std::move(compact));
}

// Releases are applied before waiting, so their budget is freed while the next fetch is still on
// its way.
zub::Result<void> BlockFeed::start_step(const PlanStep& step) {
  for (const auto b : step.release) drop(b);
  if (!step.fetch) return zub::ok();
  std::optional<Fetched> result;
  // Readers claim positions concurrently and may finish out of order, so a fetch that arrived
  // early waits in parked_ until its turn.
  if (auto p = parked_.find(next_fetch_); p != parked_.end()) {
    result.emplace(std::move(p->second));
    parked_.erase(p);
  }
  while (!result) {
    auto m = channel_.receive();
    // No message can come any more: every reader has stopped before this position arrived, which
    // counts as a fault of the feed and not of the block.
    if (!m) return fail("block decoder stopped");
    if (m->first == next_fetch_) result.emplace(std::move(m->second));
    else parked_.emplace(m->first, std::move(m->second));
  }
  const std::size_t fetch = next_fetch_++;
  budget_.waiting_for(next_fetch_);
  // One window release per consumed fetch, matching the acquire the reader made before decoding
  // it.
  window_.release();
  // An older copy of the same block is released before the new decode replaces it.
  drop(step.block);
  // the reader was granted the block's raw length, which is what is held
  const std::uint64_t granted = index_.blocks[step.block].raw;
  zub::Result<zub::Bytes>& bytes = result->bytes;
  if (bytes.ok() && bytes.value().size() != granted) bytes = invalid("block decoded to the wrong size");
  // A failed or wrongly sized decode gives back its whole grant and is recorded in failed_, so
  // each read of the block returns this error until a later fetch of it succeeds and erases the
  // entry.
  if (!bytes.ok()) {
    budget_.release(granted);
    failed_.insert_or_assign(step.block, std::move(bytes).take_error());
    return zub::ok();
  }
  const auto& positions = served_[fetch];
  // Verdicts are used only when one exists per served read; otherwise they stay kUnchecked and
  // chunk() verifies the digests itself.
  if (result->verdicts.size() == positions.size())
    for (std::size_t i = 0; i < positions.size(); ++i) verdicts_[positions[i]] = result->verdicts[i];
  failed_.erase(step.block);
  // No range map means the bytes are the whole block, addressed by chunk offset.
  held_[step.block] = Held{std::move(bytes).value(), std::nullopt};
  return zub::ok();
}

zub::Result<zub::ByteView> BlockFeed::get(std::uint64_t block, std::uint32_t offset, std::uint32_t length) {
  if (broken_) return *broken_;
  // Each call must match the next planned read exactly; anything else breaks the feed for good.
  if (cursor_ >= reads_.size() || !(reads_[cursor_] == ChunkRead{block, offset, length}))
    return fail("internal error: chunk read order mismatch");
  if (cursor_ == 0) {
    ZUB_TRY(start_step(plan_.steps[0]));
  } else if (step_ + 1 < plan_.steps.size() && plan_.steps[step_ + 1].first_read == cursor_) {
    settle(plan_.steps[step_].block);
    ++step_;
    ZUB_TRY(start_step(plan_.steps[step_]));
  }
  ++cursor_;
  // cursor_ has already advanced, so the damaged block's read is used up and the feed stays in
  // step.
  if (const auto f = failed_.find(block); f != failed_.end()) return f->second;
  const auto h = held_.find(block);
  if (h == held_.end()) return fail("internal error: planned block is not held");
  std::size_t start = offset;
  if (h->second.ranges) {
    const auto r = h->second.ranges->find({offset, length});
    // A bad range is returned as a local error and does not break the feed.
    if (r == h->second.ranges->end()) return invalid("chunk lies outside its block");
    start = r->second;
  }
  const auto& bytes = h->second.bytes;
  if (start > bytes.size() || length > bytes.size() - start) return invalid("chunk lies outside its block");
  return zub::ByteView(bytes).subspan(start, length);
}

std::optional<bool> BlockFeed::checked(std::uint32_t id) const {
  // A verdict applies only to the read just served and only when that read was planned for `id`;
  // asking about any other chunk gives nullopt.
  if (cursor_ == 0 || ids_[cursor_ - 1] != id) return std::nullopt;
  const std::uint8_t v = verdicts_[cursor_ - 1];
  if (v == Fetched::kUnchecked) return std::nullopt;
  return v == Fetched::kPassed;
}

zub::Result<void> verify_chunk_digest(std::uint16_t version, const format::ChunkRef& chunk, zub::ByteView bytes) {
  // For versions up to 4, only the first 16 digest bytes are compared, and the check is skipped
  // when those 16 bytes are all zero; later versions compare the full digest.
  if (version <= 4) {
    const bool none = std::all_of(chunk.digest.begin(), chunk.digest.begin() + 16, [](auto b) { return b == 0; });
    if (none) return zub::ok();
    const auto d = zub::blake3::hash(bytes);
    if (!std::equal(d.begin(), d.begin() + 16, chunk.digest.begin())) return invalid("chunk checksum mismatch");
    return zub::ok();
  }
  if (zub::blake3::hash(bytes) != chunk.digest) return invalid("chunk checksum mismatch");
  return zub::ok();
}

namespace {

// A damaged chunk's error, naming its block; a fault of the feed as it is.
zub::Error damaged(const BlockFeed& feed, zub::Error e, std::uint64_t block) {
  // Errors from a broken feed are returned without a block context line.
  if (feed.broken()) return e;
  return std::move(e).context(fmt::format("block {}", block));
}

// `verdict`: what the reader found over these stored bytes, if it checked them.
zub::Result<ChunkBytes> rebuild(const FeedSource& source, const format::ChunkRef& c, zub::ByteView stored,
                                const std::optional<ChunkBytes>& base, std::optional<bool> verdict) {
  ChunkBytes out;
  if (c.recipe == 0) {
    // A plain chunk uses the reader's verdict when there is one and hashes the bytes itself only
    // when there is none; the result is a view into the feed's held bytes.
    if (!verdict) ZUB_TRY(verify_chunk_digest(source.version, c, stored));
    else if (!*verdict) return invalid("chunk checksum mismatch");
    out.view = stored;
    return out;
  }
  // The low two bits pick the layout: 0 copies the bytes, 1 joins two planes into 16-bit values,
  // and 2 and 3 transpose byte planes of 2- and 4-byte elements.
  const std::uint8_t layout = c.recipe & 3;
  out.is_owned = true;
  if (layout == 0) {
    out.owned.assign(stored.begin(), stored.end());
  } else {
    const std::size_t w = layout == 3 ? 4 : 2;
    if (stored.size() % w) return invalid("misaligned weight chunk");
    const std::size_t n = stored.size() / w;
    out.owned.resize(stored.size());
    if (layout == 1) {
      for (std::size_t e = 0; e < n; ++e) {
        const std::uint16_t a = stored[e], b = stored[n + e];
        // Bit 15 comes from the top bit of the second plane, bits 7 to 14 from the first plane and
        // bits 0 to 6 from the rest of the second plane. Example: a=0x3F, b=0x80 gives 0x9F80,
        // stored little-endian as 0x80, 0x9F.
        const std::uint16_t v = static_cast<std::uint16_t>(((b & 0x80) << 8) | (a << 7) | (b & 0x7F));
        out.owned[2 * e] = static_cast<std::uint8_t>(v);
        out.owned[2 * e + 1] = static_cast<std::uint8_t>(v >> 8);
      }
    } else {
      // Plane p holds byte p of every element. Example with w=4, n=2: stored {1,5,2,6,3,7,4,8}
      // becomes {1,2,3,4,5,6,7,8}.
      for (std::size_t p = 0; p < w; ++p)
        for (std::size_t e = 0; e < n; ++e) out.owned[e * w + p] = stored[p * n + e];
    }
  }
  if (base) {
    // Only the overlapping length is XORed; bytes beyond a shorter base are left as they are.
    const std::size_t n = std::min(out.owned.size(), base->owned.size());
    for (std::size_t i = 0; i < n; ++i) out.owned[i] ^= base->owned[i];
  }
  // Rebuilt bytes are always hashed here, because reader verdicts cover only stored bytes.
  ZUB_TRY(verify_chunk_digest(source.version, c, out.owned));
  return out;
}

}  // namespace

zub::Result<ChunkBytes> chunk(const FeedSource& source, BlockFeed& feed, std::uint32_t id) {
  const format::ChunkRef& c = source.index->chunks[id];
  std::optional<ChunkBytes> base;
  std::optional<zub::Error> base_error;
  if (c.recipe & format::kRecipeDelta) {
    // The base is requested first because planned_reads placed its read immediately before this
    // chunk's read.
    auto b = chunk(source, feed, c.base);
    if (!b.ok()) {
      if (feed.broken()) return std::move(b).take_error();
      base_error = std::move(b).take_error();  // the chunk's own read still comes
    } else {
      base = std::move(b).value();
      // rebuild XORs against base->owned, so a view-only base must be copied.
      if (!base->is_owned) {
        base->owned.assign(base->view.begin(), base->view.end());
        base->is_owned = true;
      }
    }
  }
  auto stored = feed.get(c.block, c.offset, c.length);
  if (!stored.ok()) return damaged(feed, std::move(stored).take_error(), c.block);
  // The base's error is reported only after this chunk's own read has been consumed, keeping the
  // read order intact.
  if (base_error) return std::move(*base_error);
  auto out = rebuild(source, c, stored.value(), base, feed.checked(id));
  if (!out.ok()) return damaged(feed, std::move(out).take_error(), c.block);
  return out;
}

std::vector<ChunkRead> read_list(const format::Index& index, std::span<const format::FileEntry* const> entries) {
  return planned_reads(index, entries).reads;
}

PlannedReads planned_reads(const format::Index& index, std::span<const format::FileEntry* const> entries) {
  PlannedReads planned;
  const auto add = [&](std::uint32_t id) {
    const auto& c = index.chunks[id];
    planned.reads.push_back({c.block, c.offset, c.length});
    planned.ids.push_back(id);
  };
  for (const auto* e : entries) {
    // Only regular entries contribute reads, so a list without regular files plans none.
    if (e->kind != format::kRegular) continue;
    for (const auto id : e->chunks) {
      if (index.chunks[id].recipe & format::kRecipeDelta) add(index.chunks[id].base);
      add(id);
    }
  }
  return planned;
}

std::vector<std::vector<std::size_t>> served_reads(const BlockPlan& plan, std::size_t reads) {
  std::vector<std::vector<std::size_t>> served(plan.fetch_order.size());
  std::unordered_map<std::uint64_t, std::size_t> latest;  // block -> its latest fetch position
  std::size_t fetches = 0;
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const PlanStep& step = plan.steps[s];
    // latest maps each block to its most recent fetch position; a step that does not fetch has its
    // reads served from that position. Example: steps over blocks 0,1,0(held),2,0 give
    // {{0,1,3},{2},{4},{5,6}}.
    if (step.fetch) latest[step.block] = fetches++;
    const auto f = latest.find(step.block);
    if (f == latest.end()) continue;  // a step that reads a block never fetched is the feed's fault to report
    // A step's reads run up to the next step's first_read, and the last step runs to the end of
    // the reads.
    const std::size_t end = s + 1 < plan.steps.size() ? plan.steps[s + 1].first_read : reads;
    for (std::size_t i = step.first_read; i < end; ++i) served[f->second].push_back(i);
  }
  return served;
}

namespace {

// The digest verdicts of the plain chunks that one fetch serves, over the
// decoded block: each distinct range once, in offset order.
std::vector<std::uint8_t> check_fetch(const FeedSource& source, const PlannedReads& planned,
                                      std::span<const std::size_t> positions, zub::ByteView block) {
  std::vector<std::uint8_t> verdicts(positions.size(), Fetched::kUnchecked);
  std::vector<std::size_t> order;
  order.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (source.index->chunks[planned.ids[positions[i]]].recipe == 0) order.push_back(i);
  const auto key = [&](std::size_t i) {
    const ChunkRead& r = planned.reads[positions[i]];
    return std::make_tuple(r.offset, r.length, planned.ids[positions[i]]);
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  for (std::size_t j = 0; j < order.size(); ++j) {
    const std::size_t i = order[j];
    // The key includes the chunk id, so the same range planned for two chunks is hashed once for
    // each chunk, while repeats for the same chunk copy the earlier verdict.
    if (j > 0 && key(order[j - 1]) == key(i)) {
      verdicts[i] = verdicts[order[j - 1]];
      continue;
    }
    const ChunkRead& r = planned.reads[positions[i]];
    // Out-of-range reads stay kUnchecked.
    if (r.offset > block.size() || r.length > block.size() - r.offset) continue;  // the feed reports it
    const auto& c = source.index->chunks[planned.ids[positions[i]]];
    verdicts[i] = verify_chunk_digest(source.version, c, block.subspan(r.offset, r.length)).ok() ? Fetched::kPassed
                                                                                                : Fetched::kMismatch;
  }
  return verdicts;
}

}  // namespace

// Example: 1 thread gives 4 × 32 MiB = 128 MiB, and 8 threads give 256 MiB.
std::uint64_t feed_budget(std::size_t threads) { return std::max<std::uint64_t>(threads, 4) * (32ull << 20); }

zub::Result<void> with_feed(const FeedSource& source, std::span<const format::FileEntry* const> entries,
                            std::size_t threads, const std::function<zub::Result<void>(BlockFeed&)>& consumer) {
  PlannedReads planned = planned_reads(*source.index, entries);
  BlockPlan plan = ZUB_TRY(plan_blocks(planned.reads, feed_budget(threads)));
  const std::vector<std::vector<std::size_t>> served = served_reads(plan, planned.reads.size());
  const std::size_t readers = std::max<std::size_t>(threads, 1);
  Window window(readers + 2);
  DecodeBudget budget(feed_budget(threads));
  BlockChannel channel(readers + 2, readers);
  std::atomic<std::size_t> next{0};
  // plan is later moved into the feed, so the readers work from their own copy of the fetch order.
  const std::vector<std::uint64_t> fetch_order = plan.fetch_order;

  std::vector<std::thread> pool;
  pool.reserve(readers);
  for (std::size_t t = 0; t < readers; ++t) {
    pool.emplace_back([&] {
      // a fault in a reader becomes that block's error, never the process's end
      for (;;) {
        if (!window.acquire()) break;
        // Each position is claimed exactly once; delivery order may still differ from claim order.
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= fetch_order.size()) break;
        // A false from the window or the budget means the job is stopping.
        if (!budget.acquire(k, source.index->blocks[fetch_order[k]].raw)) break;
        Fetched f;
        try {
          f.bytes = source.read_block(fetch_order[k]);
        } catch (const std::bad_alloc&) {
          f.bytes = zub::Error::other("out of memory while decoding a block");
        } catch (...) {
          f.bytes = zub::Error::other("block reader failed");
        }
        // without verdicts the consumer checks the chunks itself
        if (f.bytes.ok() && f.bytes.value().size() == source.index->blocks[fetch_order[k]].raw) {
          try {
            f.verdicts = check_fetch(source, planned, served[k], f.bytes.value());
          } catch (...) {
            f.verdicts.clear();
          }
        }
        // Sending fails once the receiver is closed; leaving the loop by any path still calls
        // sender_done.
        if (!channel.send({k, std::move(f)})) break;
      }
      channel.sender_done();
    });
  }

  zub::Result<void> result = zub::ok();
  // Every blocking point is woken before joining, since readers may wait in acquire or in send.
  const auto stop = [&] {
    window.abort();
    budget.abort();
    channel.close_receiver();
    for (auto& t : pool) t.join();
  };
  {
    // The feed lives in its own scope so that it and its held blocks are gone before the
    // normal-path stop.
    BlockFeed feed(*source.index, planned, std::move(plan), served, window, budget, channel);
    try {
      result = consumer(feed);
    } catch (...) {
      // The readers reference locals of this frame, so they are joined before the exception
      // leaves.
      stop();
      throw;
    }
  }
  stop();
  return result;
}

}  // namespace pack
