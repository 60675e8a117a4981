// Test helpers of the opened repository: an environment of the test's choosing,
// cheap key-derivation settings, and objects stored the way writers store them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "backup/crypto/envelope.h"
#include "backup/repo/objects.h"
#include "backup/repo/repo.h"
#include "util/blake3.h"
#include "util/platform.h"

namespace backup::repo::testing {

// The environment as a test sets it (unset: absent); every other call goes to
// the platform that was current.
class Environment : public zub::platform::PlatformWrapper {
 public:
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> getenv(const std::string& name) override {
    const auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// The smallest settings a slot may carry: tests need not wait for Argon2id.
inline constexpr crypto::KdfParams FAST_KDF{8192, 1, 1};

// Seals `record` as a snapshot (kind 5) or index segment (kind 4) of `repo` and
// stores it under `folder` by the hash of its bytes; gives the object's id.
inline Id store_packed(Repo& repo, std::uint8_t kind, const std::string& folder, zub::ByteView record) {
  const auto sealed = repo.seal_packed(kind, repo.id(), record).value();
  const Id id = zub::blake3::hash(sealed);
  (void)repo.storage().put(folder + hex(id), sealed);
  return id;
}

inline Id store_snapshot(Repo& repo, const Snapshot& s) {
  return store_packed(repo, crypto::kSnapshot, "snapshots/", s.encode());
}

}  // namespace backup::repo::testing
