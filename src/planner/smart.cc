/*
 * Predicts, from a sample of the block, the stored size of each candidate in a fixed table. The
 * prediction is corrected by how far zstd-3 on the scaled sample missed zstd-3 on the whole block,
 * and the profile's weights turn time into cost. choose_smart then compresses the whole block only
 * with candidates whose predicted cost is within a margin of the best, and keeps the lowest real
 * cost.
 */
#include "planner/smart.h"

#include <algorithm>

namespace planner {
namespace {

using zub::Bytes;
using zub::ByteView;
using zub::Result;

constexpr std::size_t kWholeSample = 262'144;
constexpr std::size_t kPiece = 65'536;

}  // namespace

const Profile& smart_profile() {
  static const Profile profile{
      "smart",
      {
          {"store", 2000.0, 2000.0, 0, 0},
          {"zstd-3", 220.0, 650.0, 3, 1},
          {"zstd-9", 50.0, 650.0, 9, 1},
          {"lzma2", 2.0, 20.0, 0, 2},
      },
      65'536.0,
      262'144.0,
  };
  return profile;
}

Bytes smart_sample(ByteView block) {
  if (block.size() <= kWholeSample) return Bytes(block.begin(), block.end());
  // The pieces start at 0, q, 2q and 3q, so the last ends at the block's end or up to two bytes
  // before it.
  const std::size_t q = (block.size() - kPiece) / 3;
  Bytes out;
  out.reserve(4 * kPiece);
  for (std::size_t k = 0; k < 4; ++k) out.insert(out.end(), block.begin() + k * q, block.begin() + k * q + kPiece);
  return out;
}

Result<std::vector<Estimate>> estimate(const Profile& profile, ByteView block, ByteView sample,
                                       ByteView whole_zstd3, double scale, double correction, double megabytes,
                                       const pack::BlockCodecs& codecs) {
  std::vector<Estimate> out;
  for (const Candidate& c : profile.candidates) {
    Estimate e;
    e.candidate = c;
    // Store and zstd-3 sizes are known exactly and are not scaled; the other candidates are
    // measured on the sample.
    if (c.name == "store") {
      e.size = static_cast<double>(block.size());
    } else if (c.name == "zstd-3") {
      e.size = static_cast<double>(whole_zstd3.size());
    } else if (c.codec == 1) {
      e.size = static_cast<double>(ZUB_TRY(codecs.zstd(sample, c.level)).size()) * scale * correction;
    } else {
      // The lzma2 entry is predicted with xz preset 6, while choose_smart compresses the block
      // with codec 2.
      e.size = static_cast<double>(ZUB_TRY(codecs.xz(sample, 6)).size()) * scale * correction;
    }
    e.compress_seconds = megabytes / c.compress_mb_s;
    e.decompress_seconds = megabytes / c.decompress_mb_s;
    e.cost = e.size + e.compress_seconds * profile.compress_weight + e.decompress_seconds * profile.decompress_weight;
    out.push_back(e);
  }
  return out;
}

Result<pack::Compressed> choose_smart(ByteView block, const pack::BlockCodecs& codecs) {
  const Profile& profile = smart_profile();
  const Bytes sample = smart_sample(block);
  // The max with 1 matters only for an empty block. Up to 256 KiB the sample is the block, which
  // gives scale 1.
  const double scale = static_cast<double>(block.size()) / static_cast<double>(std::max<std::size_t>(sample.size(), 1));
  Bytes whole_zstd = ZUB_TRY(codecs.zstd(block, 3));
  const Bytes sample_zstd = ZUB_TRY(codecs.zstd(sample, 3));
  // The correction is the whole-block zstd-3 size over the scaled sample's, capped at 1. For
  // example, 400,000 against 100,000 at scale 5 gives 0.8, which shrinks every sampled estimate.
  const double correction = std::min(
      static_cast<double>(whole_zstd.size()) / std::max(scale * static_cast<double>(sample_zstd.size()), 1.0), 1.0);
  const double megabytes = static_cast<double>(block.size()) / 1'000'000.0;
  const auto estimates = ZUB_TRY(estimate(profile, block, sample, whole_zstd, scale, correction, megabytes, codecs));

  double best = estimates.front().cost;
  for (const auto& e : estimates) best = std::min(best, e.cost);
  // A correction below 0.9 widens the margin from 3% to 10%, so more candidates run on the whole
  // block.
  const double margin = correction < 0.9 ? 1.1 : 1.03;

  std::optional<pack::Compressed> chosen;
  double chosen_cost = 0;
  for (const auto& e : estimates) {
    if (e.cost > best * margin) continue;
    Bytes out;
    const Candidate& c = e.candidate;
    if (c.name == "store") {
      out.assign(block.begin(), block.end());
    } else if (c.name == "zstd-3") {
      out = whole_zstd;
    } else if (c.codec == 1) {
      out = ZUB_TRY(codecs.zstd(block, c.level));
    } else {
      out = ZUB_TRY(codecs.compress(2, block));
    }
    // The real cost reuses the predicted times, so only the measured size differs from the
    // estimate.
    const double real = static_cast<double>(out.size()) + e.compress_seconds * profile.compress_weight +
                        e.decompress_seconds * profile.decompress_weight;
    // On equal real cost the earlier candidate in table order is kept. The candidate with the best
    // predicted cost passes the margin, so chosen is set by the end.
    if (!chosen || real < chosen_cost) {
      chosen = pack::Compressed{c.codec, std::move(out)};
      chosen_cost = real;
    }
  }
  return std::move(*chosen);
}

}  // namespace planner
