// A private work folder in the temporary folder, owned by one estimate or bench.
//
// The folder is made by mkdtemp (mode 0700) as "{temp}/{prefix}XXXXXX" and held
// under an exclusive lock on the folder itself for the owner's lifetime, so a
// later start can tell the folder of a killed process (nobody holds its lock)
// from one in use. `create` first removes such abandoned folders of the same
// prefix, then makes the new one. The destructor removes the folder with
// everything in it; errors of that removal are ignored. One thread owns it.
#pragma once

#include <string>

#include "util/error.h"
#include "util/platform.h"

namespace estimate {

class WorkFolder {
 public:
  static zub::Result<WorkFolder> create(const std::string& prefix);

  WorkFolder(WorkFolder&& o) noexcept : path_(std::move(o.path_)), lock_(std::move(o.lock_)) { o.path_.clear(); }
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder();

  const std::string& path() const { return path_; }
  // Descriptor of the folder (for openat).
  int fd() const { return lock_.fd(); }

 private:
  WorkFolder(std::string path, zub::platform::File lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  zub::platform::File lock_;  // the folder itself, opened and locked
};

// Removes a file or a whole tree without following symbolic links; errors are
// ignored.
void remove_tree(const std::string& path);

// Creates `name` inside the folder `dir_fd` exclusively (never through an
// existing name or link), mode 0600, for writing.
zub::Result<zub::platform::File> create_private_file(int dir_fd, const std::string& name);

}  // namespace estimate
