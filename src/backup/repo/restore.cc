/*
 * Restores the chosen entries of a snapshot into a destination in fixed phases. First select
 * gathers (path, entry) pairs in path byte order, and the preflight checks them all before
 * anything is written. Then the missing folders are created, and regular files are streamed,
 * verified and published. Symbolic and hard links follow, and last the folders this run created
 * get their times and modes, deepest first. The link phase needs the restored map that the file
 * phase fills. Per-entry problems are printed and counted, while any other error ends the restore.
 */
#include "backup/repo/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "extract/extract.h"
#include "preflight/preflight.h"
#include "staging/staging.h"
#include "util/blake3.h"
#include "util/platform.h"

namespace backup::repo {

namespace {

// Blob type of file content chunks, as read_blob expects it.
constexpr std::uint8_t kDataBlob = 1;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Example: "\docs\" becomes "/docs/" and then "docs". A text made only of slashes becomes empty,
// and select's safe_join check refuses it, as the "/" test case shows.
std::string normalise(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// Streams one file's chunks into its staging file. Nothing: verified and
// published; a text: the file failed (its staging file is gone); an error:
// the restore ends.
zub::Result<std::optional<std::string>> restore_file(const BlobSource& src, const std::string& destination,
                                                     const std::string& path, const TreeEntry& entry) {
  // The staging output is created before the first chunk is read, so the chunks stream straight
  // into it and the file is never held in memory.
  pack::PendingOutput out = ZUB_TRY(pack::create_output(destination, path));
  zub::blake3::Hasher hasher;
  std::uint64_t count = 0;
  for (const auto& id : entry.chunks) {
    auto bytes = read_blob(src, id, kDataBlob);
    // A chunk that cannot be read fails only this file, while a failed write, through ZUB_TRY
    // below, ends the whole restore.
    if (!bytes.ok()) return std::optional<std::string>(bytes.error().message());
    hasher.update(*bytes);
    count += bytes->size();
    ZUB_TRY(out.writer()->write(*bytes));
  }
  // Both the digest and the total byte count must match before publish; a chunk list that reads
  // cleanly but is short still fails here.
  if (hasher.finalize() != entry.digest || count != entry.size)
    return std::optional<std::string>(damaged(fmt::format("file {}", path)).message());
  const format::FileEntry fe = as_file_entry(entry, path);
  ZUB_TRY(out.publish(&fe));
  return std::optional<std::string>();
}

zub::Result<void> set_folder_times_and_mode(const std::string& path, const TreeEntry& e) {
  auto& os = zub::platform::current();
  // An mtime of 0 or less leaves the folder with the time it was created.
  if (e.mtime >= 1) {
    std::int64_t secs = e.mtime;
    std::uint32_t nanos = e.mtime_ns;
    // Nanoseconds of one second or more carry into the seconds: mtime 10 with 2500000000 ns
    // becomes 12 s and 500000000 ns. The check keeps secs + carry from overflowing.
    if (nanos >= 1000000000u) {
      const std::int64_t carry = nanos / 1000000000u;
      if (secs > INT64_MAX - carry) return zub::Error::invalid_data("file timestamp is outside the platform range");
      secs += carry;
      nanos %= 1000000000u;
    }
    // If the folder cannot be opened, its times are skipped without error. UTIME_OMIT leaves the
    // access time as it is.
    if (auto dir = zub::platform::File::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir.ok()) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), static_cast<long>(nanos)}};
      ZUB_TRY(os.futimens(dir->fd(), times));
    }
  }
  // Only the permission bits are applied; set-id and sticky bits are masked off.
  if (e.mode != kNoMode) ZUB_TRY(os.chmod(path, e.mode & 0777));
  return zub::ok();
}

}  // namespace

// stored and transform are always 0 here, since a tree entry describes content as it is.
format::FileEntry as_file_entry(const TreeEntry& entry, const std::string& path) {
  format::FileEntry f;
  f.name = path;
  f.link = entry.link;
  f.size = entry.size;
  f.mtime = entry.mtime;
  f.digest = entry.digest;
  f.stored = 0;
  f.mode = entry.mode;
  f.nanos = entry.mtime_ns;
  f.transform = 0;
  f.kind = entry.kind;
  return f;
}

zub::Result<std::vector<std::pair<std::string, TreeEntry>>> select(const BlobSource& src, const Snapshot& snapshot,
                                                                   const std::vector<std::string>& files) {
  std::map<std::string, TreeEntry> chosen;  // std::string orders by unsigned bytes
  // With no --file texts, the whole tree is listed from its root.
  if (files.empty()) {
    for (auto& [path, e] : ZUB_TRY(list_tree(src, snapshot.tree, ""))) chosen.emplace(std::move(path), std::move(e));
  }
  for (const auto& text : files) {
    const std::string path = normalise(text);
    // Refuses a path that would leave the destination, such as "../x", before any lookup.
    ZUB_TRY(pack::safe_join("", path));
    auto found = ZUB_TRY(lookup(src, snapshot.tree, path));
    if (!found) return zub::Error::not_found(fmt::format("'{}' is not in snapshot #{}", path, snapshot.seq));
    // Kind 1 is a folder: everything below it is taken too, and then the folder entry itself.
    if (found->kind == 1)
      for (auto& [p, e] : ZUB_TRY(list_tree(src, found->subtree, path))) chosen.emplace(std::move(p), std::move(e));
    // emplace never replaces, so when selections overlap, such as "docs" and then "docs/a.txt",
    // the first entry of a path is kept.
    chosen.emplace(path, std::move(*found));
  }
  for (auto& [path, e] : chosen) {
    // A hard link whose target is also chosen stays a link. Otherwise it becomes a copy of the
    // target file's entry, keeping the link's own name and mode.
    if (e.kind != 3 || chosen.count(e.link) > 0) continue;
    auto target = ZUB_TRY(lookup(src, snapshot.tree, e.link));
    // A target that is missing or not a regular file (kind 0) ends select as damaged.
    if (!target || target->kind != 0) return damaged(fmt::format("hard link {}", path));
    TreeEntry copy = std::move(*target);
    copy.name = e.name;
    copy.mode = e.mode;
    e = std::move(copy);
  }
  std::vector<std::pair<std::string, TreeEntry>> out;
  out.reserve(chosen.size());
  for (auto& kv : chosen) out.emplace_back(kv.first, std::move(kv.second));
  return out;
}

zub::Result<RestoreCounts> restore_with(const BlobSource& src, const Snapshot& snapshot,
                                        const std::string& destination, const std::vector<std::string>& files,
                                        const RestoreOptions&) {
  auto& os = zub::platform::current();
  const auto selection = ZUB_TRY(select(src, snapshot, files));

  std::vector<format::FileEntry> entries;
  entries.reserve(selection.size());
  for (const auto& [path, e] : selection) entries.push_back(as_file_entry(e, path));
  // The whole selection is checked before the first mkdir, so a refused restore writes nothing.
  ZUB_TRY(preflight::check(entries, destination));

  RestoreCounts counts;
  std::uint64_t not_restorable = 0;
  std::vector<const std::pair<std::string, TreeEntry>*> created;
  // Path byte order puts each parent before its children. A folder that already exists is kept as
  // it is and is never recorded, so its times and mode stay untouched.
  for (const auto& item : selection) {
    if (item.second.kind != 1) continue;
    const std::string path = ZUB_TRY(pack::output_path(destination, item.first));
    auto st = os.lstat(path);
    if (st.ok()) continue;
    if (st.error().kind() != zub::ErrorKind::NotFound) return std::move(st).take_error();
    // Created with 0777 less the umask, so files can be written inside even when the entry's mode
    // is read-only; the real mode comes in the last phase.
    ZUB_TRY(os.mkdir(path, 0777));
    created.push_back(&item);
  }

  std::unordered_map<std::string, std::string> restored;  // entry path -> final path
  std::optional<std::string> root;  // the canonical destination, once it exists
  for (const auto& [path, e] : selection) {
    if (e.kind != 0) continue;
    auto problem = ZUB_TRY(restore_file(src, destination, path, e));
    if (problem) {
      say(fmt::format("not restored: {}: {}\n", path, *problem));
      ++counts.failed;
      continue;
    }
    // The destination is resolved once, after the first publish, when it is sure to exist; hard
    // links then point at these resolved paths.
    if (!root) root = ZUB_TRY(os.realpath(destination));
    const std::string final_path = ZUB_TRY(pack::safe_join(*root, path));
    if (e.extras) ++not_restorable;
    restored[path] = final_path;
    ++counts.restored;
  }

  for (const auto& [path, e] : selection) {
    if (e.kind == 2) {
      // Links that lead outside the output are reported but not counted in failed.
      if (!pack::link_stays_inside(path, e.link)) {
        say(fmt::format("not restored: {} -> {} points outside the output folder\n", path, e.link));
        continue;
      }
      const std::string out = ZUB_TRY(pack::output_path(destination, path));
      ZUB_TRY(os.symlink(e.link, out));
    } else if (e.kind == 3) {
      // A hard link is made only to a file this run published, so a failed or unselected target
      // makes the link fail as well.
      const auto target = restored.find(e.link);
      if (target == restored.end()) {
        say(fmt::format("not restored: {} (the file it links to, {}, was not restored)\n", path, e.link));
        ++counts.failed;
        continue;
      }
      const std::string out = ZUB_TRY(pack::output_path(destination, path));
      ZUB_TRY(os.link(target->second, out));
    }
  }

  // Ordered deepest first by slash count, so a parent whose restored mode removes search
  // permission changes only after everything below it is done.
  std::stable_sort(created.begin(), created.end(), [](const auto* a, const auto* b) {
    return std::count(a->first.begin(), a->first.end(), '/') > std::count(b->first.begin(), b->first.end(), '/');
  });
  for (const auto* item : created) {
    const std::string path = ZUB_TRY(pack::output_path(destination, item->first));
    ZUB_TRY(set_folder_times_and_mode(path, item->second));
    if (item->second.extras) ++not_restorable;
  }
  // Entries with extras still had their content restored; they only lead to this one summary line.
  if (not_restorable > 0)
    say(fmt::format("note: {} entrie(s) carry Windows attributes, streams or access lists that this system cannot "
                    "restore; their content was restored\n",
                    not_restorable));
  return counts;
}

}  // namespace backup::repo
