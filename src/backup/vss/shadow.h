// A shadow copy: a frozen, consistent view of the drive that holds a backup's
// source folder, read instead of the live files.
//
// Making one exists only on Windows. Everywhere else create always fails:
// NotLocal when the source is not a drive-letter path (every ordinary POSIX
// path), NotWindows otherwise. A Shadow lives until the backup that reads it
// has returned.
#pragma once

#include <string>

#include "backup/vss/unavailable.h"
#include "util/error.h"

namespace backup::vss {

struct Shadow {
  std::string path;    // the source folder inside the frozen view
  std::string volume;  // the volume copied, shown to the user
  std::string device;  // where the frozen view is, shown to the user

  // A shadow copy of the volume of `source` (the path as typed). Prints nothing.
  static zub::BasicResult<Shadow, Unavailable> create(const std::string& source);
};

}  // namespace backup::vss
