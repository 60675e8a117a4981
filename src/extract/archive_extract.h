// Extraction, testing and the feed over an opened archive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "feed/block_feed.h"

namespace pack {

// The block source of an opened archive: blocks read under the file's lock and
// decoded on the calling reader thread. The archive must outlive it.
FeedSource feed_source(const Archive& archive);

// A block's decoded bytes, exactly its raw length.
zub::Result<zub::Bytes> read_block(const Archive& archive, std::uint64_t block);

// `x` (with an output folder) and `t` (without): select, preflight (x only),
// rebuild through the feed. Ends the progress line when anything was selected.
zub::Result<ExtractCounts> extract_selected(const Archive& archive, std::optional<std::uint64_t> snapshot,
                                            const std::optional<std::string>& output, std::size_t threads,
                                            const std::vector<std::string>& files);

}  // namespace pack
