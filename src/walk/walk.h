// The input walk: one file or folder turned into the ordered list of entries to
// archive or back up. Reads file status and link targets only, never contents.
//
// Order of the result: regular files first, by (lower-case extension, lower-case
// base name, name); then folders, symbolic links and hard links, each group by
// name bytes. Every hard link therefore follows the regular file it names.
// Warnings ("warning: not archived (...): {}") go to standard error as entries are
// met. Runs on the calling thread; shares nothing between walks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

struct stat;

namespace backup::winmeta {
struct Extras;  // Windows metadata of the backup side; the walk leaves it empty
}

namespace pack {

// One entry of the walk; owns all its strings.
struct InputFile {
  std::string name;   // archive path, "/"-joined, relative to the walked folder
  std::string path;   // source path (bytes) the entry is read from
  std::string link;   // kind 2: the link target; kind 3: name of the regular file
  std::uint64_t size = 0;    // kind 0 only
  std::int64_t mtime = 0;    // whole seconds since 1970, never negative
  std::int64_t ctime = 0;    // status-change seconds as the system reports them
  std::shared_ptr<backup::winmeta::Extras> extras;  // always empty from the walk
  std::uint32_t mtime_nanos = 0;
  std::uint32_t ctime_nanos = 0;
  std::uint32_t mode = 0;    // mode & 0o7777
  std::uint8_t kind = 0;     // 0 regular file, 1 folder, 2 symbolic link, 3 hard link
};

// Called with the path concerned and the system's error: nothing skips the item
// (and everything below it), an error ends the walk with exactly that error.
using WalkErrorHandler = std::function<zub::Result<void>(const std::string& path, const zub::Error& error)>;

// Walks `root` (a regular file, a link to one, or a folder).
zub::Result<std::vector<InputFile>> collect_with(const std::string& root, const WalkErrorHandler& on_error);

// collect_with whose handler ends the walk at the first problem, with the path
// concerned as the error's context ("{path}: {reason}"). An unreadable root is
// named the same way by collect_with itself.
zub::Result<std::vector<InputFile>> collect(const std::string& root);

// What tells that a file changed between two looks at it: its size and its
// modification and status-change times, as the walk records them.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mtime_nanos = 0;
  std::int64_t ctime = 0;
  std::uint32_t ctime_nanos = 0;
  bool operator==(const FileStamp&) const = default;
};

// The walk's stamp of a regular file.
FileStamp stamp_of(const InputFile& file);
// The stamp of a status read now, normalised as the walk normalises it.
FileStamp stamp_of(const struct ::stat& status);

// A status time as whole seconds and nanoseconds since 1970; (0, 0) before 1970
// or for a nanosecond part out of range.
std::pair<std::uint64_t, std::uint32_t> file_time(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace pack
