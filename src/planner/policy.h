// Block compression policy: the block kind of a chunk, the rule by which a
// compression worker picks a codec for a sealed block under the archive mode,
// and the worker loop itself. The smart mode's planner is in smart.h.
#pragma once

#include <cstdint>

#include "options/options.h"
#include "planner/channel.h"
#include "planner/job.h"
#include "util/bytes.h"
#include "util/error.h"

namespace pack {

// Block kind 0 to 3 of a chunk, from at most its first 64 KiB. `executable`: the
// chunk comes from a file with an executable header; `strict`: raises the
// high-entropy threshold (transformed image data, tensor pieces).
std::uint8_t classify(zub::ByteView chunk, bool executable, bool strict);

// The encoders the policy uses; tests replace them to inject failures. Every
// call may run on several threads at once.
class BlockCodecs {
 public:
  virtual ~BlockCodecs() = default;
  // The stored form under codec id 0 to 3 (the archive's block codecs).
  virtual zub::Result<zub::Bytes> compress(std::uint8_t codec, zub::ByteView data) const;
  // One zstd frame at `level`.
  virtual zub::Result<zub::Bytes> zstd(zub::ByteView data, int level) const;
  // One .xz stream at `preset` (LZMA preset, no extreme flag), CRC-64 check.
  virtual zub::Result<zub::Bytes> xz(zub::ByteView data, std::uint32_t preset) const;
};

// The codecs of the archive format.
const BlockCodecs& default_codecs();

struct Compressed {
  std::uint8_t codec = 0;
  zub::Bytes stored;
};

// Applies the rule of `mode` to one block. The first codec error ends it.
zub::Result<Compressed> compress_block(Mode mode, std::uint8_t kind, zub::ByteView data, const BlockCodecs& codecs);

// Body of one compression worker thread: takes jobs until the job channel is
// closed and empty, sends each finished block (or its error) to the writer, and
// ends early when the writer's channel is closed. Catches every exception: a
// fault while compressing reaches the writer as a failed block.
void compression_worker(Mode mode, Channel<Job>& jobs, Channel<Done>& done, const BlockCodecs& codecs);

}  // namespace pack
