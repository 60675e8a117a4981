// The pack pipeline: turns an input list into one new snapshot of an archive.
//
// pack_core starts max(threads, 1) compression workers and one block writer,
// runs the producer on the calling thread, then writes the index segment and the
// footer. Every thread it starts has ended when it returns, on every path. On
// failure whatever was written stays for the caller to discard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/index.h"
#include "options/options.h"
#include "planner/policy.h"
#include "staging/buffered_writer.h"
#include "util/error.h"
#include "walk/walk.h"

namespace pack {

// The state an append builds on: an opened archive's index and its chain.
struct BaseState {
  const format::Index& index;
  std::uint64_t full_length = 0;   // raw length of the full segment at the chain's root
  std::uint64_t chain_length = 0;  // summed raw lengths of the chained segments after it
  std::uint32_t depth = 0;         // the newest segment's chain depth, 0 when full
};

// Writes the new blocks from `start` through `writer` (already positioned
// there), then the stored index segment and a "ZUB7" footer, and flushes the
// writer. `base` is null for a new archive. `codecs` replaces the block codecs
// in tests.
zub::Result<PackStats> pack_core(const std::vector<InputFile>& inputs, const Options& options,
                                 BufferedWriter& writer, std::uint64_t start, const BaseState* base,
                                 const BlockCodecs& codecs = default_codecs());

// The block size of a run: total input ÷ threads, clamped to 4 MiB ..
// max(block_size, 4 MiB).
std::uint64_t run_block_size(std::uint64_t total_input, std::size_t threads, std::uint64_t block_size);

// Creates a new archive at `path` through a staged output: published only when
// complete and synchronised; an existing file gives "output already exists";
// on failure no archive and no staging file is left.
zub::Result<PackStats> pack_to_file(const std::vector<InputFile>& inputs, const Options& options,
                                    const std::string& path, const BlockCodecs& codecs = default_codecs());

// `r` with the archive's path as the context of an error that names nothing
// yet ("{path}: {reason}"); an error that names an input keeps its own.
zub::Result<PackStats> name_archive(zub::Result<PackStats> r, const std::string& path);

}  // namespace pack
