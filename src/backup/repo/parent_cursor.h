// The previous snapshot, walked folder by folder in step with a backup run's
// input list (folder order), so that each file can be compared with its
// previous entry of the same path without reading every tree up front.
//
// Moving to a folder keeps the frames of the folders above it that the walk
// shares with the previous folder and reads the trees below them; the
// folder's own tree is always read again, which makes its file map fresh. A
// tree that cannot be read prints one warning and ends the cursor for the
// rest of the run (every later file is read). Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup/repo/blob_sink.h"
#include "backup/repo/tree.h"
#include "util/error.h"

namespace pack {
struct InputFile;
}

namespace backup::repo {

// Reads and decodes the tree blob of an id.
using TreeReader = std::function<zub::Result<std::vector<TreeEntry>>(const Id&)>;

class ParentCursor {
 public:
  ParentCursor(Id root, TreeReader read_tree) : root_(root), read_tree_(std::move(read_tree)) {}

  // Prepares the file map of folder `folder` ("" for the source root).
  void move_to(std::string_view folder);

  // The previous entry of a regular file of that name in the current folder,
  // taken out of the map.
  std::optional<TreeEntry> take(std::string_view name);

 private:
  struct Frame {
    std::string name;
    std::vector<std::pair<std::string, Id>> subfolders;  // tree order
  };

  Id root_;
  TreeReader read_tree_;
  bool dropped_ = false;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, TreeEntry> files_;
};

// Whether a file is taken over from its previous entry unread: a previous
// entry exists; mtime at least 1 s; equal size, mtime seconds and
// nanoseconds; mtime + 3 s (saturating) strictly before the previous
// snapshot's start; equal change seconds and nanoseconds; and every chunk of
// the previous entry (streams included) is in the run's index.
bool may_reuse(const pack::InputFile& input, const TreeEntry* previous, std::int64_t previous_time,
               const std::function<bool(const Id&)>& data_blob_in_index);

}  // namespace backup::repo
