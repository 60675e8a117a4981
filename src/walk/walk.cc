/*
 * Turns a root path into the ordered list of entries to archive. A root that stat resolves to a
 * regular file becomes one entry. Otherwise folders are walked with an explicit stack of pending
 * folders instead of recursion, and each listed entry is lstat'ed and classified as folder,
 * symbolic link, regular file, or hard link to a regular file already met. Names or link targets
 * that are not UTF-8, and special files, are warned about and dropped. Errors below the root go to
 * the caller's handler, and order sorts the whole list once at the end.
 */
#include "walk/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <string_view>

#include <fmt/core.h>

#include "util/platform.h"
#include "util/text.h"

namespace pack {
namespace {

using zub::Error;
using zub::Result;

// The subject goes through display_text, so a file name cannot put terminal control bytes into the
// warning.
void warn(std::string_view what, std::string_view subject) {
  fmt::print(stderr, "warning: not archived ({}): {}\n", what, zub::display_text(subject));
}

// Avoids a doubled slash when the root ends in one: "/tmp/" and "a" give "/tmp/a".
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The last normal component of a path, "file" when there is none.
std::string last_component(const std::string& path) {
  // Splits on every '/' and keeps the last piece that is neither empty nor "."; the loop runs
  // while i is at most the size, so the trailing piece is always visited. For example, "a/b/./"
  // gives "b", while "/" and "x/.." both give "file".
  std::string last;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = j + 1;
  }
  if (last.empty() || last == "..") return "file";
  // Bytes that are not UTF-8 are replaced, so the archive name is always valid UTF-8.
  return zub::utf8_lossy(last);
}

// Times come from stamp_of, so the walk and later change checks normalise them the same way.
void fill_status(InputFile& f, const struct stat& st) {
  const FileStamp stamp = stamp_of(st);
  f.mtime = stamp.mtime;
  f.mtime_nanos = stamp.mtime_nanos;
  f.ctime = stamp.ctime;
  f.ctime_nanos = stamp.ctime_nanos;
  // Keeps the permission, setuid, setgid and sticky bits; the file type is carried by kind
  // instead.
  f.mode = st.st_mode & 07777;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where char is signed, bytes from 0x80 up would otherwise sort before ASCII.
bool bytes_less(const std::string& a, const std::string& b) {
  // std::string compares chars, which may be signed: compare as unsigned bytes.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Regular files are sorted through an index vector so that each key is built once per file: e is
// the lower-case extension and b is the lower-case base name. Other kinds are sorted separately
// and appended after them.
void order(std::vector<InputFile>& files) {
  struct Key {
    std::string e, b;
  };
  std::vector<InputFile> regular, other;
  // The elements of files are moved out here; files is cleared before it is refilled below.
  for (auto& f : files) (f.kind == 0 ? regular : other).push_back(std::move(f));
  std::vector<Key> keys;
  keys.reserve(regular.size());
  for (const auto& f : regular) {
    const auto slash = f.name.rfind('/');
    std::string b = lower_ascii(slash == std::string::npos ? f.name : f.name.substr(slash + 1));
    const auto dot = b.rfind('.');
    // The extension is the text after the last dot of the base name. "readme" has an empty key and
    // sorts before "jpg", and ".profile" has the extension "profile".
    std::string e = dot == std::string::npos ? std::string() : b.substr(dot + 1);
    keys.push_back({std::move(e), std::move(b)});
  }
  std::vector<std::size_t> pos(regular.size());
  std::iota(pos.begin(), pos.end(), 0);
  std::sort(pos.begin(), pos.end(), [&](std::size_t x, std::size_t y) {
    if (keys[x].e != keys[y].e) return bytes_less(keys[x].e, keys[y].e);
    if (keys[x].b != keys[y].b) return bytes_less(keys[x].b, keys[y].b);
    // The final tie-break on raw name bytes makes the order total: "A.txt" comes before "a.txt".
    return bytes_less(regular[x].name, regular[y].name);
  });
  // Kinds 1, 2 and 3 sort in that order, so every hard link lands after all regular files.
  std::stable_sort(other.begin(), other.end(), [](const InputFile& x, const InputFile& y) {
    if (x.kind != y.kind) return x.kind < y.kind;
    return bytes_less(x.name, y.name);
  });
  files.clear();
  files.reserve(regular.size() + other.size());
  for (std::size_t p : pos) files.push_back(std::move(regular[p]));
  for (auto& f : other) files.push_back(std::move(f));
}

}  // namespace

std::pair<std::uint64_t, std::uint32_t> file_time(std::int64_t seconds, std::int64_t nanoseconds) {
  // A negative nanosecond part borrows one second, so (5, -1) becomes (4, 999999999). The
  // INT64_MIN guard keeps the subtraction from overflowing.
  if (nanoseconds >= -999'999'999 && nanoseconds <= -1 && seconds > INT64_MIN) {
    seconds -= 1;
    nanoseconds += 1'000'000'000;
  }
  // Anything still out of range, or before 1970, gives (0, 0). For example, (0, -1) borrows to
  // (-1, ...) and is rejected.
  if (nanoseconds < 0 || nanoseconds > 999'999'999) return {0, 0};
  if (seconds < 0) return {0, 0};
  return {static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanoseconds)};
}

FileStamp stamp_of(const InputFile& file) {
  return {file.size, file.mtime, file.mtime_nanos, file.ctime, file.ctime_nanos};
}

FileStamp stamp_of(const struct ::stat& st) {
  const auto [secs, nanos] = file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // ctime keeps its signed seconds, and only its nanoseconds are clamped to 0..999999999; a
  // negative size is read as 0.
  const long cn = st.st_ctim.tv_nsec;
  return {static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), static_cast<std::int64_t>(secs), nanos,
          st.st_ctim.tv_sec, cn < 0 ? 0u : cn > 999'999'999 ? 999'999'999u : static_cast<std::uint32_t>(cn)};
}

Result<std::vector<InputFile>> collect_with(const std::string& root, const WalkErrorHandler& on_error) {
  auto& os = zub::platform::current();
  std::vector<InputFile> out;

  // stat follows links, so a link to a regular file is taken as that file, named after the link
  // itself.
  if (auto st = os.stat(root); st.ok() && S_ISREG(st->st_mode)) {
    auto again_r = os.stat(root);
    if (!again_r.ok()) return std::move(again_r.error()).context(zub::display_text(root));
    const auto again = *again_r;
    InputFile f;
    f.name = last_component(root);
    f.path = root;
    f.size = static_cast<std::uint64_t>(again.st_size);
    fill_status(f, again);
    f.kind = 0;
    out.push_back(std::move(f));
    return out;
  }

  struct Pending {
    std::string path;
    std::string name;  // archive path of the folder, empty for the root
  };
  // The root frame has an empty archive name, so its children carry no prefix.
  std::vector<Pending> stack{{root, ""}};
  // Maps the device and inode of each regular file with at least two links to the archive name it
  // was first met under.
  std::map<std::pair<dev_t, ino_t>, std::string> first_names;
  // Only a failure to list the root is returned directly; once the root listing succeeds, later
  // failures go to the handler.
  bool at_root = true;

  while (!stack.empty()) {
    const Pending folder = std::move(stack.back());
    stack.pop_back();
    auto listing = os.list_dir(folder.path);
    if (!listing.ok()) {
      // A root that is not a folder also fails here: a FIFO, for example, fails with ENOTDIR.
      if (at_root) return std::move(listing.error()).context(zub::display_text(folder.path));
      // When the handler returns ok, the folder's contents are skipped. Its own kind 1 entry was
      // already recorded when its parent was listed.
      ZUB_TRY(on_error(folder.path, listing.error()));
      continue;
    }
    at_root = false;
    for (const auto& de : *listing) {
      const std::string source = join(folder.path, de.name);
      // The warning names the source path. Because such a folder is never pushed, nothing below it
      // is visited.
      if (!zub::is_utf8(de.name)) {
        warn("name is not UTF-8", source);
        continue;
      }
      const std::string name = folder.name.empty() ? de.name : folder.name + "/" + de.name;
      // lstat does not follow links, so links inside the tree are recorded as links.
      auto st = os.lstat(source);
      if (!st.ok()) {
        ZUB_TRY(on_error(source, st.error()));
        continue;
      }
      InputFile f;
      f.name = name;
      f.path = source;
      const mode_t type = st->st_mode & S_IFMT;
      if (type == S_IFDIR) {
        stack.push_back({source, name});
        f.kind = 1;
      } else if (type == S_IFLNK) {
        auto target = os.readlink(source);
        if (!target.ok()) {
          ZUB_TRY(on_error(source, target.error()));
          continue;
        }
        if (!zub::is_utf8(*target)) {
          warn("link target is not UTF-8", name);
          continue;
        }
        f.link = std::move(*target);
        f.kind = 2;
      } else if (type == S_IFREG) {
        f.kind = 0;
        f.size = static_cast<std::uint64_t>(st->st_size);
        // The first name met in walk order stays the regular file, and later names of the same
        // inode become kind 3 entries with size 0 that point to it.
        if (st->st_nlink >= 2) {
          const auto key = std::make_pair(st->st_dev, st->st_ino);
          if (auto it = first_names.find(key); it != first_names.end()) {
            f.kind = 3;
            f.size = 0;
            f.link = it->second;
          } else {
            first_names.emplace(key, name);
          }
        }
      } else {
        warn("special file", name);
        continue;
      }
      fill_status(f, *st);
      out.push_back(std::move(f));
    }
  }
  order(out);
  return out;
}

Result<std::vector<InputFile>> collect(const std::string& root) {
  // Ends the walk at the first error, with the path as context.
  return collect_with(root, [](const std::string& path, const Error& e) -> Result<void> {
    return Error(e).context(zub::display_text(path));
  });
}

}  // namespace pack
