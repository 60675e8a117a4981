#include "backup/repo/backup_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/repo/folder_order.h"
#include "backup/repo/parent_cursor.h"
#include "backup/repo/tree_builder.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup::repo {

namespace {

constexpr std::uint8_t kDataBlob = 1;

struct FilePass {
  const PassContext& ctx;
  BackupStats& stats;
  std::optional<ParentCursor> cursor;
  std::optional<std::string> folder;  // the folder the cursor stands in
  std::map<std::string, TreeEntry> finished;

  // One regular file: reused or read. False when it was skipped.
  zub::Result<bool> store(const pack::InputFile& input) {
    const std::string_view dir = parent_folder(input.name);
    if (!folder || *folder != dir) {
      folder = std::string(dir);
      if (cursor) cursor->move_to(dir);
    }
    std::optional<TreeEntry> previous = cursor ? cursor->take(base_name(input.name)) : std::nullopt;
    TreeEntry entry = TreeEntry::of(input);
    const auto in_index = [&](const Id& id) { return ctx.previous_trees.index.count(BlobKey{kDataBlob, id}) > 0; };
    const bool reuse = ctx.parent != nullptr && may_reuse(input, previous ? &*previous : nullptr, ctx.parent->time, in_index);
    if (reuse) {
      entry.digest = previous->digest;
      entry.chunks = std::move(previous->chunks);
    } else {
      auto out = ZUB_TRY(store_file(input.path, input.size, ctx.chunking, ctx.sink, stats));
      if (out.source_error) {
        print_skipped(input.path, *out.source_error);
        ++stats.skipped;
        return false;
      }
      entry.digest = out.content.digest;
      entry.chunks = std::move(out.content.chunks);
    }
    ++stats.files;
    stats.bytes += input.size;
    if (reuse) {
      ++stats.unchanged;
    } else if (ctx.options.journal_options) {
      stats.changed_files.push_back(input.name);
    }
    finished.insert_or_assign(input.name, std::move(entry));
    return true;
  }
};

// Fresh metadata of a hard link's own path, as the walk would record a file.
zub::Result<void> restat_as_file(pack::InputFile& input) {
  const struct stat st = ZUB_TRY(zub::platform::current().lstat(input.path));
  if (!S_ISREG(st.st_mode)) return zub::Error::invalid_data("it is no longer a regular file");
  const auto [secs, nanos] = pack::file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  input.kind = 0;
  input.link.clear();
  input.size = static_cast<std::uint64_t>(st.st_size);
  input.mtime = static_cast<std::int64_t>(secs);
  input.mtime_nanos = nanos;
  input.ctime = st.st_ctim.tv_sec;
  const long cn = st.st_ctim.tv_nsec;
  input.ctime_nanos = cn < 0 ? 0u : cn > 999'999'999 ? 999'999'999u : static_cast<std::uint32_t>(cn);
  input.mode = st.st_mode & 07777;
  return zub::ok();
}

}  // namespace

void print_skipped(const std::string& path, const zub::Error& error) {
  const std::string line = fmt::format("skipped: {}: {}\n", zub::utf8_lossy(path), error.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

zub::Result<Id> backup_pass(std::vector<pack::InputFile>& inputs, const PassContext& ctx, BackupStats& stats) {
  // the journal scan refuses multiply linked files in what it lists, so only
  // a full walk has any to count
  if (ctx.options.journal_options && !stats.journal.used) {
    for (const auto& input : inputs) {
      if (input.kind != 0 && input.kind != 3) continue;
      const auto st = zub::platform::current().lstat(input.path);
      if (st.ok() && st->st_nlink >= 2) ++stats.journal.multi_link_files;
    }
  }
  std::stable_sort(inputs.begin(), inputs.end(), [](const pack::InputFile& a, const pack::InputFile& b) {
    return folder_order_less(a.name, b.name);
  });

  FilePass pass{ctx, stats, std::nullopt, std::nullopt, {}};
  if (ctx.parent != nullptr && !ctx.options.read_all) {
    const BlobSource& src = ctx.previous_trees;
    pass.cursor.emplace(ctx.parent->tree, [&src](const Id& id) { return read_tree(src, id); });
  }
  std::unordered_map<std::string, bool> readable;  // names of regular files: stored or skipped
  for (const auto& input : inputs) {
    if (input.kind != 0) continue;
    readable[input.name] = ZUB_TRY(pass.store(input));
  }

  // A hard link names the first name of its file. When that one was skipped,
  // the first later name that can be read takes its place and the rest link
  // to it; a name that cannot be read is skipped in turn.
  std::unordered_map<std::string, std::string> replaced;  // skipped first name -> new first name
  for (auto& input : inputs) {
    if (input.kind != 3) continue;
    if (const auto r = replaced.find(input.link); r != replaced.end()) {
      input.link = r->second;
      continue;
    }
    const auto first = readable.find(input.link);
    if (first == readable.end() || first->second) continue;
    const std::string skipped_name = input.link;
    if (auto r = restat_as_file(input); !r.ok()) {
      print_skipped(input.path, r.error());
      ++stats.skipped;
      input.kind = 0;  // absent from the finished map: left out of its tree
      continue;
    }
    pass.folder.reset();
    if (ZUB_TRY(pass.store(input))) replaced[skipped_name] = input.name;
  }

  return build_trees(inputs, pass.finished, ctx.chunking.id_key, ctx.sink, stats);
}

}  // namespace backup::repo
