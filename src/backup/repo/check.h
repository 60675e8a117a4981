// The repository check: every snapshot, every folder tree and every blob a
// file needs is readable and placed in a pack that exists and is long enough;
// with read_data every referenced pack is verified blob by blob.
//
// Only reads: no lock, no repository object written. Its one write is the
// verified-state record after a clean read-data run. Problems are collected,
// not returned as errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/repo/repo.h"
#include "util/error.h"

namespace backup::repo {

struct CheckReport {
  std::optional<std::uint64_t> latest_verified;  // recorded by a clean read-data run
  std::vector<std::string> problems;             // in the order found
  std::uint64_t snapshots = 0;                   // readable ones
  std::uint64_t index_segments = 0;              // listed, readable or not
  std::uint64_t packs = 0;                       // packs the merged index places a blob in
  std::uint64_t blobs_verified = 0;              // read data: blobs of packs that passed
  std::uint64_t unused_blobs = 0;                // indexed (kind, id)s no snapshot reaches
  std::uint64_t unlisted_packs = 0;              // pack files no index entry names

  // The problem lines, the counts, the leftover line, the verdict and, when
  // recorded, the verified line, on standard output.
  void print(bool read_data) const;
};

// Fails only when listing snapshots/, packs/ or index/ fails or the verified
// record cannot be written.
zub::Result<CheckReport> check(Repo& repo, bool read_data);

}  // namespace backup::repo
