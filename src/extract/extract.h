// Extraction and testing: every selected entry rebuilt through the block feed,
// checked against its length and BLAKE3 digest, and (for `x`) published through
// the output staging, so an existing file is never replaced and a failed file
// leaves nothing behind.
//
// Order of effects on disk: regular files, folders, hard links, symbolic links
// (made with their targets as stored, absolute or relative: nothing is written
// after them, so nothing is written through one), then folder times and
// permissions, deepest folder first.
//
// Failures are per entry wherever the run can go on: a file that fails its
// check or needs a damaged block, a name the output side refuses or that is
// too long, a second entry of one name, something in the way of an output.
// Each gets a FAILED line and leaves nothing behind, not even the folders made
// for it. A fault of the feed, a failure to write or publish a file, a full or
// failing disk stop the run with that error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "feed/block_feed.h"
#include "format/file_entry.h"
#include "util/bytes.h"
#include "util/error.h"

namespace pack {

struct ExtractCounts {
  std::uint64_t files = 0;   // regular files selected
  std::uint64_t failed = 0;  // entries that failed
};

// Receives a file's rebuilt bytes piece by piece; a failure stops the run.
using Sink = std::function<zub::Result<void>(zub::ByteView)>;

// Rebuilds one regular file through `sink`. Nothing: verified; a text: the file
// is bad ("CHECKSUM MISMATCH: {}", "FAILED: {}: {}", the latter also for a
// damaged chunk, naming its block) and the run goes on; an error: the run stops.
zub::Result<std::optional<std::string>> stream_file(const FeedSource& source, const format::FileEntry& entry,
                                                    BlockFeed& feed, const Sink& sink);

// The consumer of `x` (with an output folder) and `t` (without). With
// `threads` above 1, transformed files are rebuilt on that many workers while
// the feed goes on; outcomes, messages and publishing keep the entry order.
// Identical transformed files (same transform, size, digest and chunks) are
// rebuilt once while the bytes fit in the budget; each still reads and checks
// its own chunks.
zub::Result<ExtractCounts> rebuild_files(const FeedSource& source, std::span<const format::FileEntry* const> entries,
                                         const std::optional<std::string>& output, BlockFeed& feed,
                                         std::size_t threads = 1);

// Files a run keeps on their way at once: 64 per thread (a slow rebuild at the
// head then does not stop the files behind it), within a quarter of the
// process's open-file limit, as each may hold its output open (macOS allows
// 256 by default).
std::size_t flight_limit(std::size_t threads);

// Whether a symbolic link `name` -> `target`, read from the link's own folder,
// stays inside the output folder. Purely textual.
bool link_stays_inside(std::string_view name, std::string_view target);

}  // namespace pack
