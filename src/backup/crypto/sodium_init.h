// libsodium must be initialised once before its ciphers pick their code paths.
#pragma once

namespace backup::crypto {

// Idempotent and thread-safe.
void ensure_sodium();

}  // namespace backup::crypto
