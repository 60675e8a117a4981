/*
 * Classifies a chunk by its byte histogram and picks a sealed block's codec under the archive
 * mode, then runs the worker loop that turns Jobs into Done results. In compress_block,
 * high-entropy blocks try only zstd, and other kinds follow the mode's rule. Any result not
 * smaller than the input becomes a stored copy under codec 0. Max mode weighs LZMA2 (2) against CM
 * (3), judging large blocks on a sample, and then compares the winner with zstd (1).
 */
#include "planner/policy.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "planner/smart.h"

namespace pack {
namespace {

using zub::Bytes;
using zub::ByteView;
using zub::Result;

constexpr std::size_t kMaxWholeBlock = 2'097'152;  // max mode: larger blocks are judged on a sample
constexpr std::size_t kMaxSampleHalf = 524'288;

bool is_control(std::uint8_t b) {
  return b <= 6 || b == 11 || (b >= 14 && b <= 26) || (b >= 28 && b <= 31) || b == 127;
}

Compressed stored_copy(ByteView data) { return {0, Bytes(data.begin(), data.end())}; }

// Max mode on data short enough to compress whole with both LZMA2 and CM.
Result<Compressed> lzma_or_cm(ByteView data, bool run_lzma, bool run_cm, const BlockCodecs& codecs) {
  std::optional<Compressed> best;
  if (run_lzma) best = Compressed{2, ZUB_TRY(codecs.compress(2, data))};
  if (run_cm) {
    Bytes cm = ZUB_TRY(codecs.compress(3, data));
    // On equal sizes LZMA2 is kept.
    if (!best || cm.size() < best->stored.size()) best = Compressed{3, std::move(cm)};
  }
  // best is set here because at every call at least one flag is true: lzma_only and cm_only in
  // choose_max cannot both hold.
  return std::move(*best);
}

Result<Compressed> choose_max(std::uint8_t kind, ByteView data, const BlockCodecs& codecs) {
  Compressed chosen;
  if (data.size() <= kMaxWholeBlock) {
    chosen = ZUB_TRY(lzma_or_cm(data, true, true, codecs));
  } else {
    Bytes sample;
    if (kind == kKindImage) {
      // Image blocks are sampled from their first 1 MiB; other kinds from 512 KiB at the start
      // plus 512 KiB from the middle. Either sample fits, since the block is over 2 MiB.
      sample.assign(data.begin(), data.begin() + 2 * kMaxSampleHalf);
    } else {
      const std::size_t mid = data.size() / 2;
      sample.assign(data.begin(), data.begin() + kMaxSampleHalf);
      sample.insert(sample.end(), data.begin() + mid, data.begin() + mid + kMaxSampleHalf);
    }
    const std::uint64_t cm = ZUB_TRY(codecs.compress(3, sample)).size();
    const std::uint64_t lz = ZUB_TRY(codecs.compress(2, sample)).size();
    // CM is dropped when its sample output is over 2% longer than LZMA2's, and LZMA2 when CM's is
    // over 5% shorter; in between both run on the whole block. With lz 1000, cm 1021 gives
    // lzma_only and cm 949 gives cm_only.
    const bool lzma_only = cm * 100 > lz * 102;
    const bool cm_only = cm * 100 < lz * 95;
    chosen = ZUB_TRY(lzma_or_cm(data, !cm_only, !lzma_only, codecs));
  }
  Bytes z = ZUB_TRY(codecs.compress(1, data));
  if (z.size() < chosen.stored.size()) chosen = {1, std::move(z)};
  return chosen;
}

}  // namespace

std::uint8_t classify(ByteView chunk, bool executable, bool strict) {
  if (chunk.empty()) return kKindData;
  const ByteView sample = chunk.first(std::min<std::size_t>(chunk.size(), 65'536));
  std::size_t counts[256] = {};
  for (const std::uint8_t b : sample) ++counts[b];
  const double n = static_cast<double>(sample.size());
  double entropy = 0;
  for (const std::size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    entropy -= p * std::log2(p);
  }
  // Entropy is in bits per byte, at most 8. A chunk under 4096 bytes is never kind 3, whatever its
  // bytes.
  const bool high = entropy > (strict ? 7.97 : 7.9) && chunk.size() >= 4096;
  if (high) return kKindRaw;
  if (executable) return kKindExe;
  std::size_t control = 0;
  for (int b = 0; b < 256; ++b)
    if (is_control(static_cast<std::uint8_t>(b))) control += counts[b];
  // Text needs control bytes under 1% of the sample: 100 in 10000 is exactly 1%, which counts as
  // data.
  return n * 0.01 > static_cast<double>(control) ? kKindText : kKindData;
}

Result<Compressed> compress_block(Mode mode, std::uint8_t kind, ByteView data, const BlockCodecs& codecs) {
  if (kind == kKindRaw) {
    Bytes z = ZUB_TRY(codecs.compress(1, data));
    // zstd must save more than 2%: for 1000 bytes, an output of 979 is kept and one of 980 is
    // stored.
    if (z.size() * 50 < data.size() * 49) return Compressed{1, std::move(z)};
    return stored_copy(data);
  }
  Compressed chosen;
  switch (mode) {
    case kFast:
      chosen = {1, ZUB_TRY(codecs.compress(1, data))};
      break;
    case kBalanced: {
      chosen = {2, ZUB_TRY(codecs.compress(2, data))};
      Bytes z = ZUB_TRY(codecs.compress(1, data));
      if (z.size() < chosen.stored.size()) chosen = {1, std::move(z)};
      break;
    }
    case kSmart:
      chosen = ZUB_TRY(planner::choose_smart(data, codecs));
      break;
    default:
      chosen = ZUB_TRY(choose_max(kind, data, codecs));
      break;
  }
  // A result equal in size to the input is stored as well.
  if (chosen.stored.size() >= data.size()) return stored_copy(data);
  return chosen;
}

void compression_worker(Mode mode, Channel<Job>& jobs, Channel<Done>& done, const BlockCodecs& codecs) {
  while (auto job = jobs.recv()) {
    Done d;
    d.seq = job->seq;
    d.kind = job->kind;
    d.raw = job->data.size();
    try {
      auto r = compress_block(mode, job->kind, job->data, codecs);
      if (r.ok()) {
        d.codec = r->codec;
        d.stored = std::move(r->stored);
      } else {
        d.stored = std::move(r).take_error();
      }
    } catch (...) {
      d.stored = zub::Error::other("a compression worker stopped unexpectedly");
    }
    // The input is freed before send, which may wait for room, so a waiting worker does not hold
    // it.
    zub::Bytes().swap(job->data);
    // false means the receiver was dropped, so the worker stops without taking more jobs.
    if (!done.send(std::move(d))) return;
  }
}

}  // namespace pack
