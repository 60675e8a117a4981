// The stream scanner: finds the first DEFLATE stream in a buffer that the
// analysis can re-create (zlib, gzip, ZIP local entries, runs of PNG IDAT
// chunks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "brindlet/idat_parse.h"
#include "brindlet/stream_processor.h"
#include "util/bytes.h"

namespace brindlet {

// New plain text (or, for a PNG run, run bytes) a candidate needs to be kept.
inline constexpr std::size_t kMinStreamBytes = 1024;

struct FoundStream {
  std::size_t start = 0;  // first buffer byte the stream's chunk replaces
  std::size_t end = 0;    // first buffer byte after it
  BrindletStreamChunkResult result;
  std::unique_ptr<BrindletStreamProcessor> processor;
  std::optional<IdatContents> idat;  // set for a PNG run
};

enum class ScanOutcome { StreamFound, NothingFound, NeedMoreData };

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::NothingFound;
  std::optional<FoundStream> found;  // for StreamFound
};

// Scans `buffer` from its start. Each candidate's analysis may add at most
// `plain_text_limit` bytes of plain text.
ScanResult find_deflate_stream(zub::ByteView buffer, std::uint64_t plain_text_limit, bool verify);

}  // namespace brindlet
