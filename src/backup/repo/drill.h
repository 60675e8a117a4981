// The restore drill: files of a snapshot read back exactly as a restore reads
// them (every chunk fetched, opened, decoded and checked against its id) and
// compared with the recorded size and digest, without writing any of them.
//
// A clean drill replaces the drill record "drill-{repository id}" beside the
// state file; a clean full drill also records the snapshot as verified unless
// a newer one is recorded. A drill with problems writes nothing. No lock is
// taken; runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "backup/repo/repo.h"
#include "backup/repo/snapshot.h"
#include "util/error.h"

namespace backup::repo::drill {

struct Full {};
struct Sample {
  std::uint64_t count = 20;
  std::uint64_t seed = 0;
};
using DrillMode = std::variant<Full, Sample>;

struct DrillReport {
  std::vector<std::string> problems;  // "{path}: {reason}", in reading order
  std::uint64_t seq = 0;
  std::uint64_t files_total = 0;  // regular files of the snapshot
  std::uint64_t files_read = 0;   // read back as recorded
  std::uint64_t bytes = 0;        // their content and streams
  double secs = 0;
  bool full = false;

  void print() const;
};

// The drill record's line: "{seq} {time} {full|sample} {files} {bytes}\n".
std::string encode_last_drill(const LastDrill& d);

// The order a sample reads files in: plain BLAKE3 of the seed (u64 LE) then
// the path, smallest first; equal keys keep their order.
std::vector<std::size_t> sample_order(const std::vector<std::string>& paths, std::uint64_t seed);

}  // namespace backup::repo::drill

namespace backup::repo {

// Fails when the index cannot be loaded, a tree cannot be listed, or a record
// cannot be written; problems of single files are in the report.
zub::Result<drill::DrillReport> drill_snapshot(Repo& repo, const Snapshot& snapshot, const drill::DrillMode& mode);

}  // namespace backup::repo
