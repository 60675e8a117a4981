// Restore: a snapshot, whole or in part, written into a destination folder
// without ever replacing anything. Every regular file is staged beside its
// target, streamed chunk by chunk, verified against its digest and size and
// only then linked to its name; the preflight refuses the whole restore before
// anything is written when an output exists or space is short.
//
// Per-entry problems print "not restored: ..." on standard error, count as
// failed and the restore goes on; other errors end it, keeping what was
// published. Runs on the calling thread, one entry at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/repo/blob_read.h"
#include "backup/repo/snapshot.h"
#include "backup/repo/tree.h"
#include "format/file_entry.h"
#include "util/error.h"

namespace backup::repo {

struct RestoreOptions {
  // --acls: also restore access lists. Only a Windows metadata writer uses it;
  // this build has none, so entries with Windows metadata get their content
  // restored and are counted for a note.
  bool acls = false;
};

struct RestoreCounts {
  std::uint64_t restored = 0;  // regular files published
  std::uint64_t failed = 0;    // files and hard links not restored
};

// The archive's view of a tree entry under its full path, for the preflight
// and the output staging.
format::FileEntry as_file_entry(const TreeEntry& entry, const std::string& path);

// The (path, entry) pairs a restore writes, in path byte order: the whole
// snapshot without `files`, else each --file text ("\" read as "/", leading
// and trailing "/" dropped) with everything below it. A selected hard link
// whose file is not selected becomes a copy of that file's entry. The first
// entry of a path wins. Errors: "unsafe path in archive: {}", "'{}' is not in
// snapshot #{}" (not found), "hard link {} is damaged or was modified".
zub::Result<std::vector<std::pair<std::string, TreeEntry>>> select(const BlobSource& src, const Snapshot& snapshot,
                                                                   const std::vector<std::string>& files);

// The restore of `snapshot` into `destination` over an index that is loaded
// already.
zub::Result<RestoreCounts> restore_with(const BlobSource& src, const Snapshot& snapshot,
                                        const std::string& destination, const std::vector<std::string>& files,
                                        const RestoreOptions& options);

}  // namespace backup::repo
