/*
 * Exports the selected entries of one snapshot as a ZIP, checks the ZIP by reading it back, and
 * only then publishes it. `export_zip` splits and checks the target path and asks the archive for
 * the selection. `build_list` then orders it by kind, validates every name and resolves hard links
 * to copies before anything is written. The entries are written in that order through a
 * `BlockFeed` while the `ZipReport` is filled in; the ZIP is then finished, handed back to the
 * staged output, verified against the expected entries and published. The staged output's writer
 * stays empty while the ZIP writer owns the file.
 */
#include "export/zip_export.h"

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "extract/archive_extract.h"
#include "extract/extract.h"
#include "feed/block_feed.h"
#include "staging/staging.h"
#include "util/platform.h"
#include "util/text.h"
#include "zip/read_back.h"
#include "zip/writer.h"

namespace pack {

namespace {

using zub::Error;
using zub::Result;

void err_out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

struct ZipTarget {
  std::string folder;
  std::string name;
};

// The ZIP path's folder and file name; the name must be a plain UTF-8 name.
Result<ZipTarget> split_zip_path(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  ZipTarget t;
  t.name = slash == std::string::npos ? p : p.substr(slash + 1);
  // A path of "/" leaves an empty name and is rejected here.
  if (t.name.empty() || t.name == "." || t.name == ".." || !zub::is_utf8(t.name))
    return Error::invalid_data("ZIP filename must be valid UTF-8");
  if (slash == std::string::npos) t.folder = ".";
  else if (slash == 0) t.folder = "/";
  else t.folder = p.substr(0, slash);
  return t;
}

// A name from the archive, checked so that no unzip tool, on Windows too, can
// put an entry outside the folder it unpacks into: no absolute path, no "..",
// ".", empty piece, "\\" or leading drive letter. A folder's trailing "/" go, as
// they do in its ZIP name.
Result<void> check_name(const format::FileEntry& e) {
  std::string_view name = e.name;
  // Folders are checked without their trailing slashes, so "docs/" is checked as "docs".
  if (e.kind == format::kFolder)
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || !check_portable_name(name).ok())
    return Error::invalid_data(fmt::format("unsafe path in archive: {}", e.name));
  return zub::ok();
}

// The export list: folders, regular files, hard-link copies, symbolic links.
struct ExportList {
  std::vector<const format::FileEntry*> entries;
  std::deque<format::FileEntry> copies;  // hard-link copies; a deque keeps their addresses
};

Result<ExportList> build_list(const Archive& archive, std::optional<std::uint64_t> snapshot,
                              std::span<const SelectedEntry> selected, ZipReport& report) {
  ExportList out;
  out.entries.reserve(selected.size());
  // unzip tools would write one over the other, or refuse the second
  std::unordered_set<std::string_view> names;
  names.reserve(selected.size());
  for (const SelectedEntry& s : selected) {
    std::string_view name = s.entry().name;
    // Folder names lose their trailing "/", so a folder "x/" and a file "x" count as the same
    // name.
    if (s.entry().kind == format::kFolder)
      while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!names.insert(name).second)
      return Error::invalid_data(fmt::format("{}: two entries of this name; a ZIP holds each name once", name));
  }
  std::optional<std::vector<const format::FileEntry*>> whole;  // the snapshot's entries, when needed
  // One pass per kind gives the ZIP its group order; entries of any other kind are never listed.
  for (const std::uint8_t kind : {format::kFolder, format::kRegular, format::kHardLink, format::kSymlink}) {
    for (const SelectedEntry& s : selected) {
      const format::FileEntry& e = s.entry();
      if (e.kind != kind) continue;
      ZUB_TRY(check_name(e));
      if (kind == format::kHardLink) {
        // The snapshot's full list is built only on the first hard link and reused for the rest;
        // the newest snapshot uses index.last_list().
        if (!whole) {
          const format::Index& index = archive.index();
          const std::size_t n = ZUB_TRY(archive.snapshot_index(snapshot));
          whole = n + 1 == index.snapshots.size() ? index.last_list() : format::snapshot_files(index.snapshots, n);
        }
        ++report.hard_links;
        // deque::push_back keeps earlier elements in place, so the pointers already in entries
        // stay valid.
        out.copies.push_back(ZUB_TRY(hard_link_copy(e, *whole)));
        out.entries.push_back(&out.copies.back());
      } else if (kind == format::kSymlink && !link_stays_inside(e.name, e.link)) {
        err_out(fmt::format("warning: {}: symlink target '{}' leaves the tree; not exported\n", e.name, e.link));
        ++report.outside_links;
      } else {
        out.entries.push_back(&e);
      }
    }
  }
  return out;
}

zip::EntryInfo info_of(const format::FileEntry& e, std::uint8_t kind) {
  zip::EntryInfo info;
  // Folders get their ZIP name from zip::folder_name; every other kind keeps the archive name.
  info.zip_name = kind == zip::kFolder ? zip::folder_name(e.name) : e.name;
  info.kind = kind;
  info.has_mode = e.mode != format::kNoMode;
  // Entries without a mode carry has_mode false and mode 0.
  info.mode = info.has_mode ? e.mode : 0;
  info.seconds = e.mtime;
  info.nanos = e.nanos;
  return info;
}

// Writes one entry of the export list into the ZIP.
Result<void> write_entry(const FeedSource& source, BlockFeed& feed, zip::ZipWriter& zw, const format::FileEntry& e) {
  if (e.kind == format::kFolder) return zw.add_folder(info_of(e, zip::kFolder));
  if (e.kind == format::kSymlink) {
    // The link target is the entry's content, stored uncompressed with its size known in advance.
    auto stream = ZUB_TRY(zw.begin(info_of(e, zip::kSymlink), e.link.size(), zip::kStored));
    ZUB_TRY(stream->write_all(zub::as_bytes(e.link)));
    return zw.complete(std::move(stream));
  }
  // Empty files are stored and all others deflated.
  const std::uint16_t method = e.size == 0 ? zip::kStored : zip::kDeflated;
  auto stream = ZUB_TRY(zw.begin(info_of(e, zip::kFile), e.size, method));
  const Sink sink = [&](zub::ByteView bytes) { return stream->write_all(bytes); };
  const std::optional<std::string> failure = ZUB_TRY(stream_file(source, e, feed, sink));
  // The entry is completed even when the file failed, and only then is that failure reported.
  auto completed = zw.complete(std::move(stream));
  // a bad file is named by its own text, whatever finishing the entry said
  if (failure) return Error::invalid_data(*failure);
  return completed;
}

// Writes one entry; an error names the entry unless its text already does.
Result<void> write_named_entry(const FeedSource& source, BlockFeed& feed, zip::ZipWriter& zw,
                               const format::FileEntry& e) {
  auto r = write_entry(source, feed, zw, e);
  // Successes and the errors of a broken feed are passed on unchanged.
  if (r.ok() || feed.broken()) return r;
  const std::string& m = r.error().message();
  // Messages that start with these prefixes already name the file, so no second name is added.
  if (m.rfind("FAILED: ", 0) == 0 || m.rfind("CHECKSUM MISMATCH: ", 0) == 0) return r;
  return std::move(r).take_error().context(e.name);
}

std::vector<zip::Expected> expected_of(std::span<const format::FileEntry* const> entries) {
  std::vector<zip::Expected> out;
  out.reserve(entries.size());
  for (const format::FileEntry* e : entries) {
    if (e->kind == format::kFolder) out.push_back(zip::expected_folder(e->name));
    else if (e->kind == format::kSymlink) out.push_back(zip::expected_symlink(e->name, e->link));
    else out.push_back(zip::expected_file(e->name, e->digest));
  }
  return out;
}

}  // namespace

Result<ZipReport> export_zip(const Archive& archive, std::optional<std::uint64_t> snapshot,
                             const std::vector<std::string>& files, const std::string& zip_path,
                             std::size_t threads) {
  auto& os = zub::platform::current();
  const ZipTarget target = ZUB_TRY(split_zip_path(zip_path));
  // anything at all, a dangling symbolic link included
  if (os.lstat(zip_path).ok()) return Error::already_exists(fmt::format("{} already exists", zip_path));

  ZipReport report;
  const std::vector<SelectedEntry> selected = ZUB_TRY(archive.select(snapshot, files));
  const ExportList list = ZUB_TRY(build_list(archive, snapshot, selected, report));

  auto staged = create_output(target.folder, target.name);
  if (!staged.ok()) {
    zub::Error e = std::move(staged).take_error();
    // Only these two exact messages from create_output get the target folder as context; any other
    // error is returned as it is.
    if (e.message() == "output root is not a real directory" || e.message() == "output parent is not a real directory")
      e.context(target.folder);
    return e;
  }
  PendingOutput pending = std::move(staged).value();
  // The ZIP writer takes over the staged file. The staged writer is reset while the file is away
  // and refilled after finish.
  zub::platform::File file = ZUB_TRY(pending.writer()->into_file());
  pending.writer().reset();
  zip::ZipWriter zw = zip::ZipWriter::create(std::move(file));

  const FeedSource source = feed_source(archive);
  const std::uint64_t total = list.entries.size();
  auto written = with_feed(source, list.entries, threads, [&](BlockFeed& feed) -> Result<void> {
    std::uint64_t done = 0;
    for (const format::FileEntry* e : list.entries) {
      // Counted before the write, from nanos that are not a multiple of 100.
      if (e->nanos % 100 != 0) ++report.fine_times;
      ZUB_TRY(write_named_entry(source, feed, zw, *e));
      if (e->kind == format::kFolder) {
        ++report.folders;
      } else if (e->kind == format::kSymlink) {
        ++report.symlinks;
      } else {
        // Hard-link copies count as files here and add their size to data_bytes.
        ++report.files;
        report.data_bytes += e->size;
      }
      if (e->mode != format::kNoMode) report.permissions = true;
      // A carriage return rewrites the same progress line for each entry.
      err_out(fmt::format("\r  file {}/{}", ++done, total));
    }
    return zub::ok();
  });
  // The progress line is closed only when one was printed, and before any error from the writing
  // is returned.
  if (total != 0) err_out("\n");
  ZUB_TRY(std::move(written));

  zub::platform::File finished = ZUB_TRY(std::move(zw).finish());
  // The finished file goes back into the staged output, so that verification reads the staging
  // path and publish can give it its name.
  pending.writer().emplace(std::move(finished));
  err_out("  verifying the ZIP...\n");
  // Verification errors are tagged with the path as the user typed it.
  if (auto checked = zip::verify_file(pending.staging(), expected_of(list.entries)); !checked.ok())
    return std::move(checked).take_error().context(zip_path);
  const struct stat st = ZUB_TRY(os.stat(pending.staging()));
  // zip_bytes is the size of the staging file that becomes the ZIP.
  report.zip_bytes = static_cast<std::uint64_t>(st.st_size);
  ZUB_TRY(pending.publish());
  return report;
}

}  // namespace pack
