// The folder trees of a backup run, stored from the deepest folder up so that
// every folder entry carries its subtree's id; gives the root tree id.
//
// A tree record identical to a stored one has the same id and is not stored
// again, so unchanged folders cost one encoding and one hash each.
#pragma once

#include <map>
#include <span>
#include <string>

#include "backup/crypto/secret.h"
#include "backup/repo/backup_stats.h"
#include "backup/repo/blob_sink.h"
#include "backup/repo/tree.h"
#include "util/error.h"
#include "walk/walk.h"

namespace backup::repo {

// `inputs` in folder order; `files` maps the archive path of every regular
// file that was stored to its finished entry (entries are moved out of it).
// Fails with "folder tree is inconsistent" (invalid data) or "folder '{}' has
// too many entries for one tree ({} entries)" (invalid input), or the sink's
// error.
zub::Result<Id> build_trees(std::span<const pack::InputFile> inputs, std::map<std::string, TreeEntry>& files,
                                const crypto::Key32& id_key, BlobSink& sink, BackupStats& stats);

// The largest tree record stored.
inline constexpr std::size_t kMaxTreeRecord = 1073741824;

}  // namespace backup::repo
