// What a backup run's writers (file content and folder trees) need of the run:
// whether a blob is stored already, and a way to store a new one. Blob ids are
// keyed by (kind, id) everywhere: a folder tree and a data chunk may share an id.
#pragma once

#include <array>
#include <cstdint>

#include "backup/repo/backup_stats.h"
#include "backup/repo/id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

class BlobSink {
 public:
  virtual ~BlobSink() = default;
  // The blob is in the run's index (its pack exists) or was accepted earlier
  // in this run.
  virtual bool has(std::uint8_t kind, const Id& id) const = 0;
  // Stores a new blob; an error ends the run.
  virtual zub::Result<void> add(std::uint8_t kind, const Id& id, zub::ByteView plaintext, BackupStats& stats) = 0;
};

}  // namespace backup::repo
