/*
 * Keeps the previous snapshot's trees in step with the folders of a backup run: move_to keeps the
 * stack of frames for the leading folder names shared with the last move, then reads one tree per
 * deeper level down to the target folder. take hands out and removes that folder's file entries.
 * may_reuse decides from metadata and the index whether a file's previous chunks can be used
 * without reading it.
 */
#include "backup/repo/parent_cursor.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "walk/walk.h"

namespace backup::repo {

namespace {

// "a/b/c" gives "a", "b", "c"; "" gives nothing; "a//b" gives an empty middle part. The views
// point into `folder`.
std::vector<std::string_view> components(std::string_view folder) {
  std::vector<std::string_view> out;
  if (folder.empty()) return out;
  for (;;) {
    const auto slash = folder.find('/');
    out.push_back(folder.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    folder.remove_prefix(slash + 1);
  }
}

}  // namespace

// frames_[0] is the root's frame and frames_[k] the folder named parts[k - 1].
void ParentCursor::move_to(std::string_view folder) {
  files_.clear();
  if (dropped_) return;
  const auto parts = components(folder);
  const std::size_t n = parts.size();
  std::size_t keep = 0;
  if (n > 0) {
    // Example: frames for root, a, b and a move to "a/c" keep root and a (keep = 2), then read
    // only c. keep never passes n, so the target's own tree is always read again.
    keep = frames_.empty() ? 0 : 1;
    while (keep < frames_.size() && keep < n && frames_[keep].name == parts[keep - 1]) ++keep;
  }
  frames_.resize(keep);
  for (std::size_t d = keep; d <= n; ++d) {
    Id id = root_;
    if (d > 0) {
      bool found = false;
      for (const auto& [name, sub] : frames_[d - 1].subfolders) {
        if (name == parts[d - 1]) {
          id = sub;
          found = true;
          break;
        }
      }
      // The map stays empty and the frames end above this folder; a later move can still succeed.
      if (!found) return;  // no counterpart in the previous snapshot
    }
    auto entries = read_tree_(id);
    if (!entries.ok()) {
      fmt::print(stderr, "warning: the previous snapshot could not be read completely ({}); every file is read again\n",
                 entries.error().message());
      std::fflush(stderr);
      // From now on move_to returns at its start, so every later take finds nothing.
      dropped_ = true;
      frames_.clear();
      return;
    }
    Frame frame{d == 0 ? std::string() : std::string(parts[d - 1]), {}};
    std::unordered_map<std::string, TreeEntry> files;
    for (auto& e : *entries) {
      if (e.kind == 0) {
        // Kind 0 entries are files and kind 1 folders; other kinds are skipped. A repeated name
        // keeps its last entry.
        files.insert_or_assign(e.name, std::move(e));
      } else if (e.kind == 1) {
        frame.subfolders.emplace_back(e.name, e.subtree);
      }
    }
    frames_.push_back(std::move(frame));
    if (d == n) files_ = std::move(files);
  }
}

std::optional<TreeEntry> ParentCursor::take(std::string_view name) {
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return std::nullopt;
  TreeEntry e = std::move(it->second);
  files_.erase(it);
  return e;
}

bool may_reuse(const pack::InputFile& input, const TreeEntry* previous, std::int64_t previous_time,
               const std::function<bool(const Id&)>& data_blob_in_index) {
  if (previous == nullptr) return false;
  if (input.mtime < 1) return false;
  if (input.size != previous->size) return false;
  if (input.mtime != previous->mtime) return false;
  if (input.mtime_nanos != previous->mtime_ns) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // mtime 100 with the snapshot begun at 103 fails (103 is not < 103); at 104 it passes.
  // Saturating avoids signed overflow near the maximum.
  const std::int64_t settled = input.mtime > kMax - 3 ? kMax : input.mtime + 3;
  if (!(settled < previous_time)) return false;
  if (input.ctime != previous->ctime) return false;
  if (input.ctime_nanos != previous->ctime_ns) return false;
  for (const auto& id : previous->all_chunks())
    if (!data_blob_in_index(id)) return false;
  return true;
}

}  // namespace backup::repo
