// Time, size and memory of a job before it runs.
//
// The pack estimate packs a sample of the inputs for real, in a private work
// folder under the temporary folder (removed on every path), and scales the
// measurements up; the extract estimate decodes a few of the blocks that a
// selection needs and scales their decoding time up. Both run on the calling
// thread; the sample pack runs the pipeline with one worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "options/options.h"
#include "util/error.h"
#include "walk/walk.h"

namespace estimate {

// Sample budget of a mode (fast, balanced, smart, max).
std::uint64_t sample_budget(pack::Mode mode);

struct PackEstimate {
  std::uint64_t threads = 0;        // the pack options' thread count
  std::uint64_t files = 0;          // non-empty regular files among the inputs
  std::uint64_t bytes = 0;          // their total size
  std::uint64_t sample_files = 0;   // sample pieces packed
  std::uint64_t sampled_bytes = 0;  // bytes in the sample (at least 1 once sampled)
  std::uint64_t size = 0;           // expected archive size
  double secs = 0;                  // expected time of the whole job
  std::uint64_t mem_mib = 0;        // expected memory
  double sample_secs = 0;           // packing the sample
  double read_secs = 0;             // reading the sample pieces
  pack::Mode mode = pack::kMax;
  bool whole = false;       // the sample held all of the input
  bool disk_bound = false;  // fast or smart: processor time; the disk sets the pace

  // The printed estimate, as print() writes it.
  std::string text() const;
  void print() const;
};

struct ExtractEstimate {
  std::uint64_t files = 0;         // selected regular files
  std::uint64_t bytes = 0;         // their total size
  std::uint64_t blocks = 0;        // distinct blocks they need, delta bases included
  std::uint64_t timed_blocks = 0;  // blocks decoded and timed
  double secs = 0;
  std::uint64_t mem_mib = 0;
  std::uint64_t threads = 0;

  // The printed estimate; the free-space line only when `output` is given and
  // its free space is known.
  std::string text(const std::optional<std::string>& output) const;
  void print(const std::optional<std::string>& output) const;
};

// One sample piece: bytes [offset, offset + length) of input `file` (an index
// into the sorted non-empty regular files).
struct Piece {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Piece&) const = default;
};

// The pieces chosen for files of these sizes (in sorted order) within `budget`.
std::vector<Piece> choose_pieces(const std::vector<std::uint64_t>& sizes, std::uint64_t budget);

// The name of sample piece `index` of a source file: four digits, and the
// source's extension when it is 1 to 8 ASCII letters or digits.
std::string sample_name(std::size_t index, const std::string& source_path);

// Packs a sample of `inputs` (in walk order) with `options` and scales it up.
zub::Result<PackEstimate> estimate_pack(const std::vector<pack::InputFile>& inputs, const pack::Options& options);

// "less than a second", "{} s", "{} min {:02} s" or "{} h {:02} min".
std::string duration(double secs);

// The compact JSON objects of `zub estimate --json`, keys in byte order, with a
// line feed.
std::string to_json(const PackEstimate& e);
std::string to_json(const ExtractEstimate& e);

}  // namespace estimate

namespace pack {

// The extract estimate of an opened archive's selection (as Archive::select)
// with `threads` reader threads. A free function: the archive class stays as
// the reader's side defines it.
zub::Result<estimate::ExtractEstimate> estimate_extract(const Archive& archive, std::optional<std::uint64_t> snapshot,
                                                        const std::vector<std::string>& files, std::size_t threads);

}  // namespace pack
