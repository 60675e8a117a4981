// Storing one file's content in a backup run: the file cut by the chunker,
// its plain BLAKE3 digest, each chunk named by BLAKE3 keyed with the id
// subkey, and every chunk the repository lacks handed to the blob sink as a
// data blob (kind 1). Runs on the run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/chunker/chunker.h"
#include "backup/crypto/secret.h"
#include "backup/repo/backup_stats.h"
#include "backup/repo/blob_sink.h"
#include "util/error.h"

namespace backup::repo {

struct StoredContent {
  Id digest{};              // plain BLAKE3 of the whole content
  std::vector<Id> chunks;   // in content order; a repeated chunk repeats
  std::uint64_t byte_count = 0;
};

// A source failure skips the file; a sink failure ends the run.
struct ContentOutcome {
  std::optional<zub::Error> source_error;
  StoredContent content;
};

// The run's one chunker (reused file after file) and the id subkey.
struct ChunkingContext {
  chunker::Chunker& chunker;
  const crypto::Key32& id_key;
};

// Chunks of a file that are handed to the sink stay stored whatever happens
// to the rest of the file. Errors returned are the sink's.
zub::Result<ContentOutcome> store_stream(chunker::ByteSource& source, const ChunkingContext& ctx, BlobSink& sink,
                                         BackupStats& stats);

// store_stream over the file at `path`, read to at most `expected_size` + 1
// bytes (a file that keeps growing is never read to an end that may not
// come); a byte count other than `expected_size` is the source error
// "changed while it was read ({} bytes, expected {})".
zub::Result<ContentOutcome> store_file(const std::string& path, std::uint64_t expected_size,
                                       const ChunkingContext& ctx, BlobSink& sink, BackupStats& stats);

}  // namespace backup::repo
