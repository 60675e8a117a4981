// The vault's lock file: one vault operation at a time across every process
// and thread. The file is opened afresh for each operation, so two threads of
// one process exclude each other like two processes do. It is never deleted
// and holds the single byte "0".
#pragma once

#include <string>

#include "util/error.h"
#include "util/platform.h"

namespace zub::vault {

inline constexpr std::string_view kLockBusy = "Another vault operation is running. Try again shortly.";

// A held lock; released (the descriptor closed) when destroyed.
class VaultLock {
 public:
  VaultLock(VaultLock&&) noexcept = default;
  VaultLock& operator=(VaultLock&&) noexcept = default;

  // Creates the folder that holds `lock_path` (with missing parents), opens or
  // creates the file, writes "0" into an empty one and takes an exclusive
  // flock without waiting. Another holder: kind WouldBlock, kLockBusy. Other
  // failures: the system's text.
  static Result<VaultLock> take(const std::string& lock_path);

 private:
  explicit VaultLock(platform::File f) : file_(std::move(f)) {}
  platform::File file_;
};

}  // namespace zub::vault
