// A vault operation's private plaintext copy of the newest snapshot.
//
// Taking one: the vault lock; a new folder "zub-chat-XXXXXX" (mode 0700) in
// $TMPDIR, else /tmp; `list`; when the vault has snapshots, `restore latest`
// into <folder>/content and a check of its marker ("This is not a compatible
// conversation vault.", or the JSON reader's error for a marker that is not
// JSON), else a fresh content folder with the marker; then the conversations
// and originals folders. The plaintext exists nowhere else.
//
// Releasing one (close, the destructor, a failure while taking it, or a stop
// signal: see cleanup.h) removes the folder with everything in it, then
// releases the lock. A Workspace belongs to one thread.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "vault/lock.h"
#include "vault/vault.h"

namespace zub::vault {

inline constexpr std::string_view kNotAVault = "This is not a compatible conversation vault.";

class Workspace {
 public:
  Workspace(Workspace&& o) noexcept;
  Workspace& operator=(Workspace&&) = delete;
  Workspace(const Workspace&) = delete;
  ~Workspace();

  // The workspace folder (the root of the vault's content).
  const std::string& path() const { return content_; }

  // Removes the folder and releases the lock; reports a removal that failed
  // (the lock is released all the same). Later calls do nothing.
  Result<void> close();

 private:
  friend Result<Workspace> workspace(const Vault& vault);
  Workspace(VaultLock lock, std::string temp);

  std::optional<VaultLock> lock_;
  std::string temp_;
  std::string content_;
};

// Opens a workspace of `vault` (see above).
Result<Workspace> workspace(const Vault& vault);

}  // namespace zub::vault
