/*
 * Builds the input list for a backup run from a change journal instead of a full walk. Starting at
 * the previous snapshot's root tree, a folder not named in changed has its entries copied from the
 * stored tree, while changed folders, folders without a tree and everything under read_whole are
 * listed from the disk. A stack of Pending folders drives the walk depth-first. Tree-copied
 * folders are kept as Untouched, and at the end a random sample of them is compared with the disk.
 * A dotted path, a hard-linked file or any mismatch yields Refused; otherwise Done carries the
 * inputs and the JournalInfo counters.
 */
#include "backup/journal/journal_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/crypto/random.h"
#include "backup/journal/lower_case.h"
#include "backup/journal/on_disk.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup::repo::journal_scan {

namespace {

// Kinds as stored in tree entries and InputFile::kind; kHardLink appears only in trees here, and
// compare expects a regular file for it.
constexpr std::uint8_t kFile = 0;
constexpr std::uint8_t kFolder = 1;
constexpr std::uint8_t kSymlink = 2;
constexpr std::uint8_t kHardLink = 3;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The same lines as the full walk's, so that a user cannot tell the two apart.
void skipped_line(const std::string& path, const zub::Error& error) {
  print_line(fmt::format("skipped: {}: {}\n", zub::utf8_lossy(path), error.message()));
}
void not_archived(std::string_view what, std::string_view subject) {
  print_line(fmt::format("warning: not archived ({}): {}\n", what, zub::display_text(subject)));
}

// The source folder is the empty path, so its children get no leading slash: ("", "a") gives "a"
// and ("a", "b") gives "a/b".
std::string child_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Every piece between slashes is checked, empty ones included; looping while i <= size also checks
// the last piece. "a/../b" returns true, "a.b/c" returns false.
bool has_dot_piece(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view piece = path.substr(i, j - i);
    if (piece == "." || piece == "..") return true;
    i = j + 1;
  }
  return false;
}

// The first path of either set that could step out of its folder, in byte
// order (std::string compares unsigned bytes), so the reason does not depend
// on hashing.
std::optional<std::string> first_unplain(const ChangeSet& changes) {
  std::optional<std::string> worst;
  for (const auto* set : {&changes.changed, &changes.read_whole})
    for (const auto& p : *set)
      if (has_dot_piece(p) && (!worst || p < *worst)) worst = p;
  return worst;
}

// Rule M: an input record from disk metadata, built as the full walk builds it.
pack::InputFile from_status(std::string name, std::string path, const struct stat& st, std::uint8_t kind) {
  const pack::FileStamp stamp = pack::stamp_of(st);
  pack::InputFile f;
  f.name = std::move(name);
  f.path = std::move(path);
  f.size = kind == kFile ? stamp.size : 0;
  f.mtime = stamp.mtime;
  f.mtime_nanos = stamp.mtime_nanos;
  f.ctime = stamp.ctime;
  f.ctime_nanos = stamp.ctime_nanos;
  f.mode = st.st_mode & 07777;
  f.kind = kind;
  return f;
}

// A record copied from the previous snapshot; nothing is read from the disk.
pack::InputFile from_tree(std::string name, std::string path, const TreeEntry& e) {
  pack::InputFile f;
  f.name = std::move(name);
  f.path = std::move(path);
  f.link = e.link;
  f.size = e.size;
  f.mtime = e.mtime;
  f.mtime_nanos = e.mtime_ns;
  f.ctime = e.ctime;
  f.ctime_nanos = e.ctime_ns;
  f.mode = e.mode;
  f.kind = e.kind;
  if (e.extras) f.extras = std::make_shared<winmeta::Extras>(*e.extras);
  return f;
}

// A folder waiting on the stack; with no tree it is listed from the disk, and so is everything
// found below it, since no previous subtree is handed down.
struct Pending {
  std::string path;
  std::optional<Id> tree;
};

struct Untouched {
  std::string path;
  Id tree;
};

// What a compared folder holds on the disk, per exact name.
struct DiskItem {
  std::uint8_t kind = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mtime_nanos = 0;
};

class Scan {
 public:
  // The scan keeps references to the reader, source, changes and skipped counter, so all of them
  // must outlive run.
  Scan(const TreeReader& read_tree, const std::string& source, const ChangeSet& changes, std::uint64_t& skipped)
      : read_tree_(read_tree), source_(source), changes_(changes), skipped_(skipped) {}

  // Paths are checked before any I/O. A folder with a tree that is not in changed is copied from
  // the tree; every other folder is listed from the disk, with its tree, if any, supplying
  // subtrees for its subfolders. A failed tree read ends the scan as an error, not a refusal.
  Outcome run(const Id& root) {
    if (auto bad = first_unplain(changes_)) return Refused{fmt::format("{} is not a plain folder path", *bad)};
    std::vector<Pending> stack{{"", root}};
    while (!stack.empty()) {
      Pending folder = std::move(stack.back());
      stack.pop_back();
      std::optional<std::vector<TreeEntry>> tree;
      if (folder.tree) {
        auto read = read_tree_(*folder.tree);
        if (!read.ok()) return std::move(read).take_error();
        tree = std::move(*read);
        if (!in(changes_.changed, folder.path)) {
          if (auto refused = take_from_tree(folder, *tree, stack)) return *refused;
          continue;
        }
      }
      auto listed = list_from_disk(folder, tree ? &*tree : nullptr, stack);
      if (!listed.ok()) return std::move(listed).take_error();
      // A refusal from a listing stops the whole scan; the inputs gathered so far go with the
      // Scan.
      if (*listed) return **listed;
    }
    return spot_check();
  }

 private:
  // Membership by lower-cased path; an empty set needs no lowering.
  bool in(const std::unordered_set<std::string>& set, const std::string& path) const {
    return !set.empty() && set.contains(lower_case(path));
  }

  std::optional<Refused> take_from_tree(const Pending& folder, const std::vector<TreeEntry>& tree,
                                        std::vector<Pending>& stack) {
    // Recorded before the entries are copied, so every tree-copied folder, the root included, can
    // be spot-checked.
    untouched_.push_back({folder.path, *folder.tree});
    auto& os = zub::platform::current();
    for (const auto& e : tree) {
      std::string child = child_path(folder.path, e.name);
      std::string path = on_disk(source_, child);
      if (e.kind == kFolder) {
        // A subfolder in read_whole gets no tree, forcing a disk listing of it and everything
        // below; any other keeps its subtree and is decided when it is popped.
        stack.push_back({child, in(changes_.read_whole, child) ? std::nullopt : std::optional<Id>(e.subtree)});
        if (in(changes_.changed, child)) {
          // its parent is untouched, so the folder must still be where the
          // tree says; its own record comes from the disk
          const auto st = os.lstat(path);
          if (!st.ok() || !S_ISDIR(st->st_mode))
            return Refused{fmt::format("{} changed without its parent folder being listed as changed", child)};
          // Only this folder's own record comes from lstat; its contents are still decided by the
          // changed check when it is popped.
          inputs_.push_back(from_status(std::move(child), std::move(path), *st, kFolder));
          continue;
        }
      }
      inputs_.push_back(from_tree(std::move(child), std::move(path), e));
    }
    ++info_.from_previous;
    return std::nullopt;
  }

  // Nothing when the folder was listed or skipped; a refusal; or the error of
  // a source folder that cannot be listed.
  zub::Result<std::optional<Refused>> list_from_disk(const Pending& folder, const std::vector<TreeEntry>* tree,
                                                     std::vector<Pending>& stack) {
    auto& os = zub::platform::current();
    // Counted even when the listing fails and the folder is skipped.
    ++info_.read_from_disk;
    const std::string dir = on_disk(source_, folder.path);
    auto listing = os.list_dir(dir);
    if (!listing.ok()) {
      // Only an unlistable source folder is fatal; a deeper folder is reported, counted as skipped
      // and left out.
      if (folder.path.empty()) return std::move(listing).take_error();
      skipped_line(dir, listing.error());
      ++skipped_;
      return std::optional<Refused>();
    }
    // Old subtrees by exact name, so a folder still on the disk under the same name pairs with its
    // previous subtree; a new or renamed folder gets none and is read whole.
    std::unordered_map<std::string, Id> subtrees;
    if (tree)
      for (const auto& e : *tree)
        if (e.kind == kFolder) subtrees.insert_or_assign(e.name, e.subtree);
    for (const auto& item : *listing) {
      std::string path = on_disk(dir, item.name);
      if (!zub::is_utf8(item.name)) {
        not_archived("name is not UTF-8", path);
        continue;
      }
      std::string rel = child_path(folder.path, item.name);
      const auto st = os.lstat(path);
      if (!st.ok()) {
        skipped_line(path, st.error());
        ++skipped_;
        continue;
      }
      const mode_t type = st->st_mode & S_IFMT;
      if (type == S_IFDIR) {
        std::optional<Id> sub;
        if (const auto it = subtrees.find(item.name); it != subtrees.end() && !in(changes_.read_whole, rel))
          sub = it->second;
        stack.push_back({rel, sub});
        inputs_.push_back(from_status(std::move(rel), std::move(path), *st, kFolder));
      } else if (type == S_IFREG) {
        // the journal does not say when a file's other names change
        if (st->st_nlink >= 2)
          return std::optional<Refused>(
              Refused{fmt::format("{} has several hard links, which the journal scan does not handle", rel)});
        inputs_.push_back(from_status(std::move(rel), std::move(path), *st, kFile));
      } else if (type == S_IFLNK) {
        auto target = os.readlink(path);
        if (!target.ok()) {
          skipped_line(path, target.error());
          ++skipped_;
          continue;
        }
        if (!zub::is_utf8(*target)) {
          not_archived("link target is not UTF-8", rel);
          continue;
        }
        pack::InputFile f = from_status(std::move(rel), std::move(path), *st, kSymlink);
        f.link = std::move(*target);
        inputs_.push_back(std::move(f));
      } else {
        // Sockets, devices, FIFOs and other types are warned about and left out, without counting
        // as skipped.
        not_archived("special file", rel);
      }
    }
    return std::optional<Refused>();
  }

  // Picks k = min(untouched, spot_checks) distinct folders by shuffling only the first k indexes,
  // each j drawn from [i, n). With n = 5 and k = 2, draws 7 then 4 give j = 0 + 7 % 5 = 2, then j
  // = 1 + 4 % 4 = 1. Since i < k <= n, n - i is never zero.
  Outcome spot_check() {
    const std::size_t n = untouched_.size();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, changes_.spot_checks));
    info_.compared = k;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    for (std::size_t i = 0; i < k; ++i) {
      std::array<std::uint8_t, 8> bytes{};
      if (auto r = crypto::fill_random(bytes); !r.ok()) return crypto::to_error(r.error());
      std::uint64_t draw = 0;
      // The eight random bytes are read little-endian into one 64-bit draw.
      for (std::size_t b = 0; b < 8; ++b) draw |= static_cast<std::uint64_t>(bytes[b]) << (8 * b);
      const std::size_t j = i + static_cast<std::size_t>(draw % (n - i));
      std::swap(order[i], order[j]);
    }
    for (std::size_t i = 0; i < k; ++i) {
      const Untouched& folder = untouched_[order[i]];
      auto tree = read_tree_(folder.tree);
      if (!tree.ok()) return std::move(tree).take_error();
      if (auto refused = compare(folder, *tree)) return *refused;
    }
    // used is set only on the Done path, after every sampled folder has matched.
    info_.used = true;
    return Done{std::move(inputs_), info_};
  }

  // Maps each UTF-8 name on the disk to its kind, then needs the same entry count and a same-kind
  // item for every tree entry. Files must also match size and mtime to the nanosecond; folders and
  // links need only their kind. An unreadable item refuses instead of failing.
  std::optional<Refused> compare(const Untouched& folder, const std::vector<TreeEntry>& tree) const {
    auto& os = zub::platform::current();
    const std::string shown = folder.path.empty() ? "the source folder" : folder.path;
    const std::string dir = on_disk(source_, folder.path);
    const auto listing = os.list_dir(dir);
    if (!listing.ok()) return Refused{fmt::format("{} could not be read to check the journal", shown)};
    std::unordered_map<std::string, DiskItem> disk;
    for (const auto& item : *listing) {
      if (!zub::is_utf8(item.name)) continue;
      const auto st = os.lstat(on_disk(dir, item.name));
      if (!st.ok()) return Refused{fmt::format("{}/{} could not be read to check the journal", shown, item.name)};
      const pack::FileStamp stamp = pack::stamp_of(*st);
      const mode_t type = st->st_mode & S_IFMT;
      DiskItem d{0, 0, stamp.mtime, stamp.mtime_nanos};
      if (type == S_IFDIR) {
        d.kind = kFolder;
      } else if (type == S_IFLNK) {
        d.kind = kSymlink;
      } else if (type == S_IFREG) {
        d.kind = kFile;
        d.size = stamp.size;
      } else {
        continue;  // what the backup does not keep cannot have changed it
      }
      disk.insert_or_assign(item.name, d);
    }
    // Equal counts plus every tree name being found means nothing was added or removed; a new file
    // beside a vanished one is caught by the name lookup below.
    if (disk.size() != tree.size())
      return Refused{fmt::format("the entries of {} changed without the journal saying so", shown)};
    for (const auto& e : tree) {
      const auto it = disk.find(e.name);
      const std::uint8_t expected = e.kind == kHardLink ? kFile : e.kind;
      bool same = it != disk.end() && it->second.kind == expected;
      if (same && e.kind == kFile)
        same = it->second.size == e.size && it->second.mtime == e.mtime && it->second.mtime_nanos == e.mtime_ns;
      if (!same) return Refused{fmt::format("{}/{} changed without the journal saying so", shown, e.name)};
    }
    return std::nullopt;
  }

  const TreeReader& read_tree_;
  const std::string& source_;
  const ChangeSet& changes_;
  std::uint64_t& skipped_;
  std::vector<pack::InputFile> inputs_;
  std::vector<Untouched> untouched_;
  JournalInfo info_;
};

}  // namespace

// The temporary Scan lives until run returns, so its references stay valid for the whole scan.
Outcome scan(const TreeReader& read_tree, const std::string& source, const Id& root, const ChangeSet& changes,
             std::uint64_t& skipped) {
  return Scan(read_tree, source, changes, skipped).run(root);
}

}  // namespace backup::repo::journal_scan
