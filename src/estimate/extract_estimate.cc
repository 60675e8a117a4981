/*
 * Estimates the cost of an extraction. It selects the entries, collects the distinct blocks their
 * chunk reads need (delta bases included), and decodes a budget-bounded subset to measure decode
 * rates per codec. Those rates are applied to every needed block's raw length, and the sum is
 * divided by the reader parallelism. Memory is the largest per-block figure times that
 * parallelism, plus a 60 MiB base. timed_positions is the sampling step, kept apart so that it can
 * be tested.
 */
#include <algorithm>
#include <array>
#include <set>

#include "estimate/clock.h"
#include "estimate/estimate.h"
#include "estimate/estimate_internal.h"
#include "extract/archive_extract.h"
#include "feed/block_feed.h"

namespace estimate::internal {

std::vector<std::size_t> timed_positions(const std::vector<std::uint64_t>& raw_lengths) {
  constexpr std::uint64_t kTimedBudget = 33'554'432;  // raw bytes decoded at most, unless the first is larger
  std::uint64_t total_raw = 0;
  for (const auto r : raw_lengths) total_raw += r;
  // stride = min(block count, total raw / 32 MiB), each term at least 1; for example, 256 blocks
  // of 4 MiB (1 GiB in all) give a stride of 32.
  const std::size_t stride = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(raw_lengths.size(), 1), std::max<std::uint64_t>(total_raw / kTimedBudget, 1)));
  std::vector<std::size_t> timed;
  std::uint64_t running = 0;
  for (std::size_t pos = 0; pos < raw_lengths.size(); pos += stride) {
    running += raw_lengths[pos];
    // The first pick is kept even when it alone exceeds the budget, so a nonempty list always
    // times at least one block.
    if (!timed.empty() && running > kTimedBudget) break;
    timed.push_back(pos);
  }
  return timed;
}

}  // namespace estimate::internal

namespace pack {

namespace {

// Indexed by codec number after it is clamped to 3 below.
constexpr std::array<std::uint64_t, 4> kDecodeFixedMib = {0, 40, 100, 400};  // store, zstd, lzma2, cm

}  // namespace

zub::Result<estimate::ExtractEstimate> estimate_extract(const Archive& archive, std::optional<std::uint64_t> snapshot,
                                                        const std::vector<std::string>& files, std::size_t threads) {
  const std::vector<SelectedEntry> selected = ZUB_TRY(archive.select(snapshot, files));
  const format::Index& index = archive.index();
  estimate::ExtractEstimate e;
  e.threads = threads;
  std::vector<const format::FileEntry*> entries;
  for (const auto& s : selected) {
    const format::FileEntry& f = s.entry();
    if (f.kind != format::kRegular) continue;
    ++e.files;
    e.bytes += f.size;
    entries.push_back(&f);
  }
  // the blocks the feed will fetch: a delta's base block is read as well
  std::set<std::uint64_t> needed;
  // The set drops blocks shared by several chunks and orders them ascending; timed_positions
  // strides over that order.
  for (const ChunkRead& r : read_list(index, entries)) needed.insert(r.block);
  const std::vector<std::uint64_t> list(needed.begin(), needed.end());
  e.blocks = list.size();

  std::vector<std::uint64_t> raw_lengths;
  raw_lengths.reserve(list.size());
  for (const auto b : list) raw_lengths.push_back(index.blocks[b].raw);
  const std::vector<std::size_t> timed = estimate::internal::timed_positions(raw_lengths);
  e.timed_blocks = timed.size();

  std::array<double, 4> codec_secs{};
  std::array<double, 4> codec_bytes{};
  double all_secs = 0, all_bytes = 0;
  for (const auto pos : timed) {
    const std::uint64_t b = list[pos];
    const auto start = estimate::clock_now();
    const zub::Bytes decoded = ZUB_TRY(read_block(archive, b));
    const double secs = estimate::seconds_since(start);
    const std::uint8_t c = std::min<std::uint8_t>(index.blocks[b].codec, 3);
    codec_secs[c] += secs;
    codec_bytes[c] += static_cast<double>(decoded.size());
    all_secs += secs;
    all_bytes += static_cast<double>(decoded.size());
  }
  // Seconds per byte over all timed blocks, used for any codec that had no block timed.
  const double all_rate = all_bytes > 0 ? all_secs / all_bytes : 0.0;
  double total_secs = 0;
  std::uint64_t largest_mib = 0;
  for (const auto b : list) {
    const format::BlockInfo& info = index.blocks[b];
    const std::uint8_t c = std::min<std::uint8_t>(info.codec, 3);  // the opener refuses others
    const double rate = codec_bytes[c] > 0 ? codec_secs[c] / codec_bytes[c] : all_rate;
    total_secs += static_cast<double>(info.raw) * rate;
    // Each block needs its codec's fixed memory plus twice its raw size; for example, a 10 MiB
    // lzma2 block needs 100 + 20 = 120 MiB.
    largest_mib = std::max(largest_mib, kDecodeFixedMib[c] + 2 * (info.raw / 1'048'576));
  }
  // At least 1, so an empty selection does not divide by zero.
  const std::uint64_t p = std::max<std::uint64_t>(std::min<std::uint64_t>(e.blocks, threads), 1);
  e.secs = total_secs / static_cast<double>(p);
  e.mem_mib = list.empty() ? 60 : largest_mib * p + 60;
  return e;
}

}  // namespace pack
