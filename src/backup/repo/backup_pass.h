// The middle of a backup run, between listing the source and committing: the
// input list sorted into folder order, every regular file taken over from the
// previous snapshot or read and stored, and the folder trees built. Blobs go
// to the sink; nothing is committed here.
#pragma once

#include <optional>
#include <vector>

#include "backup/repo/backup_stats.h"
#include "backup/repo/blob_read.h"
#include "backup/repo/blob_sink.h"
#include "backup/repo/content_store.h"
#include "backup/repo/snapshot.h"
#include "util/error.h"
#include "walk/walk.h"

namespace backup::repo {

struct PassContext {
  ChunkingContext chunking;
  BlobSink& sink;
  // The run's index (only blobs whose pack exists) and the reader of the
  // previous snapshot's trees over it.
  const BlobSource& previous_trees;
  // The previous snapshot (the parent), when there is one.
  const Snapshot* parent = nullptr;
  const BackupOptions& options;
};

// Sorts `inputs` into folder order and stores what they need; gives the root
// tree id. Files that cannot be read print "skipped: {}: {}" and count in
// `stats.skipped`; a hard link whose file was skipped is read as a file of its
// own, and later names of the same file link to it. Errors are the sink's and
// the tree builder's: the run fails with them.
zub::Result<Id> backup_pass(std::vector<pack::InputFile>& inputs, const PassContext& ctx, BackupStats& stats);

// "skipped: {path}: {error}" on standard error.
void print_skipped(const std::string& path, const zub::Error& error);

}  // namespace backup::repo
