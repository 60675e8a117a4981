// The smart mode's planner: predicts stored size and time for a table of
// candidate codecs from a sample of the block, then compresses the whole block
// only with the candidates whose predicted cost is close to the best.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "planner/policy.h"

namespace planner {

struct Candidate {
  std::string_view name;
  double compress_mb_s = 0;    // megabytes (10^6 bytes) of raw data per second
  double decompress_mb_s = 0;
  std::int32_t level = 0;      // zstd candidates
  std::uint8_t codec = 0;
};

struct Profile {
  std::string_view name;
  std::vector<Candidate> candidates;
  double compress_weight = 0;    // bytes per second of compression
  double decompress_weight = 0;  // bytes per second of decompression
};

struct Estimate {
  double size = 0;  // predicted stored bytes
  double compress_seconds = 0;
  double decompress_seconds = 0;
  double cost = 0;
  Candidate candidate;
};

// "smart": store, zstd-3, zstd-9, lzma2.
const Profile& smart_profile();

// The sample of a block: the block itself up to 256 KiB, else four 64 KiB pieces.
zub::Bytes smart_sample(zub::ByteView block);

// One estimate per candidate in table order, or the first codec error met on the
// sample. `whole_zstd3` is the whole block at zstd level 3.
zub::Result<std::vector<Estimate>> estimate(const Profile& profile, zub::ByteView block, zub::ByteView sample,
                                            zub::ByteView whole_zstd3, double scale, double correction,
                                            double megabytes, const pack::BlockCodecs& codecs);

// The smart rule for one block, before the final "store when not smaller" step.
zub::Result<pack::Compressed> choose_smart(zub::ByteView block, const pack::BlockCodecs& codecs);

}  // namespace planner
