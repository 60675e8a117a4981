// `zub zip`: one snapshot of an archive (or the entries chosen with --file) as
// a standard ZIP, read back and checked before it is published.
//
// The ZIP holds each file's original bytes, deflated on its own; folders, empty
// files and symbolic links are stored. Order in the ZIP: folders, regular files,
// hard links (as full copies of their targets), symbolic links, each group in
// the snapshot's order. Links whose target leaves the tree are left out with a
// warning. Every name is checked as extraction checks it before anything is
// written, so no ZIP written here can unpack outside its folder.
//
// The ZIP is written to a staging file beside its path and gets its name only
// after the read-back verified every entry; any failure removes the staging
// file and leaves the ZIP path untouched (folders made for it stay). Runs on
// the calling thread; the block feed's reader threads only decode blocks.
// Progress and warnings go to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "util/error.h"

namespace pack {

// What an export wrote, and what ZIP could not keep of it.
struct ZipReport {
  std::uint64_t files = 0;          // regular files written, hard-link copies included
  std::uint64_t folders = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t hard_links = 0;     // hard links written as copies of their target
  std::uint64_t outside_links = 0;  // symbolic links left out: target leaves the tree
  std::uint64_t fine_times = 0;     // entries whose nanoseconds are not a multiple of 100
  std::uint64_t data_bytes = 0;     // sum of the sizes of the files written
  std::uint64_t zip_bytes = 0;      // size of the finished ZIP
  bool permissions = false;         // some entry written carries a mode
};

// Exports snapshot `snapshot` (the newest without one), narrowed to `files`
// when any are given, as the ZIP `zip_path` (the path as the user typed it),
// decoding blocks on `threads` reader threads.
zub::Result<ZipReport> export_zip(const Archive& archive, std::optional<std::uint64_t> snapshot,
                                  const std::vector<std::string>& files, const std::string& zip_path,
                                  std::size_t threads);

// The report's text: the summary line, then "ZIP cannot keep:" and its items.
// `snapshot_count` is the number of snapshots in the archive.
std::string report_text(const ZipReport& report, std::uint64_t snapshot_count);

// Prints report_text on standard output.
void print(const ZipReport& report, std::uint64_t snapshot_count);

}  // namespace pack
