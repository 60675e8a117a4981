// Extraction and testing: every selected entry rebuilt through the block feed,
// checked against its length and BLAKE3 digest, and (for `x`) published through
// the output staging, so an existing file is never replaced and a failed file
// leaves nothing behind.
//
// Order of effects on disk: regular files, folders, hard links, symbolic links,
// then folder times and permissions, deepest folder first. A file that fails its
// check is reported and skipped; damage that makes the archive unreadable (any
// feed error) stops the run with that error.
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
// is bad ("CHECKSUM MISMATCH: {}", "FAILED: {}: {}") and the run goes on; an
// error: the run stops.
zub::Result<std::optional<std::string>> stream_file(const FeedSource& source, const format::FileEntry& entry,
                                                    BlockFeed& feed, const Sink& sink);

// The consumer of `x` (with an output folder) and `t` (without).
zub::Result<ExtractCounts> rebuild_files(const FeedSource& source, std::span<const format::FileEntry* const> entries,
                                         const std::optional<std::string>& output, BlockFeed& feed);

// Whether a symbolic link `name` -> `target`, read from the link's own folder,
// stays inside the output folder. Purely textual.
bool link_stays_inside(std::string_view name, std::string_view target);

// Whether a link target, resolved against the other links being restored, can
// leave the output folder through one of them (see extract.cc).
bool link_escapes_through_links(std::string_view name, std::string_view target,
                                const std::function<std::optional<std::string>(const std::string&)>& link_at);

}  // namespace pack
