// A repository in a local folder.
//
// Each object is one file below the root; a name's pieces ("/"-separated,
// empty ones skipped) become path components. A name with a "." or ".." piece
// or a NUL byte is refused (kind InvalidInput, "unsafe object name {}") before
// any system call, so no name reaches outside the root.
//
// Writes go to a temporary file in the root's `tmp` folder, named by the
// name's last piece, the process id and a per-process counter; the file is
// synchronised before it is renamed (`put`) or linked (`put_new`) into place,
// and the object's folder, and the parent of every folder a write made, are
// synchronised after. A write that fails leaves the old object (or none) at
// the name; `clear_partial` removes temporary files that a killed process left.
//
// Safe to call from several threads: ranged reads share one cached open file
// behind a lock, everything else holds no state.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/storage/storage.h"
#include "util/platform.h"

namespace backup::storage {

class LocalStorage final : public Storage {
 public:
  // `root` exactly as the location spells it (a relative path stays relative
  // to the working folder); the folder is not touched here.
  explicit LocalStorage(std::string root);

  std::string describe() override;
  zub::Result<zub::Bytes> get(const std::string& name) override;
  zub::Result<zub::Bytes> get_range(const std::string& name, std::uint64_t offset, std::uint32_t length) override;
  zub::Result<void> put(const std::string& name, zub::ByteView data) override;
  zub::Result<void> put_new(const std::string& name, zub::ByteView data) override;
  zub::Result<void> remove(const std::string& name) override;
  zub::Result<std::vector<ObjectInfo>> list(const std::string& prefix) override;
  zub::Result<void> clear_partial() override;
  unsigned concurrency() override { return 1; }

  const std::string& root() const { return root_; }

 private:
  struct Cached {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    zub::platform::File file;
  };

  std::string root_;
  std::mutex cache_mutex_;
  std::optional<Cached> cached_;
};

// Synchronises one folder: its entries (a rename or link into it) are durable
// once this succeeds.
zub::Result<void> sync_dir(const std::string& path);

}  // namespace backup::storage
