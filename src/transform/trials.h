// Offering a file to the registry's transforms, and rebuilding a transformed file.
//
// `trials` runs on the pack pipeline's preparation threads, one file per call;
// each call owns its buffers and shares only the immutable registry. Every
// encoder and decoder runs with QUIET set on the calling thread, and every
// exception it throws (std::bad_alloc included) is caught here: a failing
// encoder gives no stored form, a failing decoder a restore error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

// The outcome of one entry tried on one file.
struct Trial {
  // The stored form; present only when it passed every check and rebuilt the
  // file exactly.
  std::optional<zub::Bytes> stored;
  // Encoding plus the limit and accept checks.
  std::chrono::nanoseconds encode_time{0};
  // Restoring and comparing; near zero when nothing was kept.
  std::chrono::nanoseconds decode_time{0};
  // The entry's transform id.
  std::uint8_t id = 0;
};

// Tries the registry's entries on a whole file, in registry order, up to the
// first success: one Trial per entry that passed its length and detect tests, so
// only the last Trial can hold stored bytes. Empty for a file under 64 bytes.
// Never fails.
std::vector<Trial> trials(zub::ByteView data);

// Rebuilds exactly `original_length` bytes from a stored form. Errors (invalid
// data): "unknown file transform", "transform exceeds limits",
// "{name} decoder crashed while rebuilding a file",
// "{name} reconstruction length mismatch", or the decoder's own error unchanged.
zub::Result<zub::Bytes> restore(std::uint8_t id, zub::ByteView stored,
                                std::uint64_t original_length);

// About the most memory a restore() of `stored` holds at once, for callers
// that run several at a time within a budget. Never fails: a stored form too
// damaged to tell counts its own and the original's length.
std::uint64_t restore_memory(std::uint8_t id, zub::ByteView stored, std::uint64_t original_length);

}  // namespace transform
