// Test hooks of the password key derivation.
#pragma once

#include <cstddef>
#include <functional>

#include "backup/crypto/kdf.h"

namespace backup::crypto::internal {

// Called before each Argon2id run with its parameters (tests count the runs).
using KdfObserver = std::function<void(const KdfParams&)>;
KdfObserver set_kdf_observer(KdfObserver observer);

// Decides whether Argon2id's memory request of `bytes` is served; an empty
// hook serves every request. Tests make allocation fail through it.
using KdfAllocHook = std::function<bool(std::size_t bytes)>;
KdfAllocHook set_kdf_alloc_hook(KdfAllocHook hook);

}  // namespace backup::crypto::internal
