/*
 * Fills buffers with random bytes in pieces of at most kRandomRequestMax. Each piece is served by
 * the test hook if one is installed, or else by getrandom, and the call stops at the first piece
 * that fails.
 */
#include "backup/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "backup/crypto/random_internal.h"

namespace backup::crypto {
namespace {

internal::RandomHook& hook() {
  static internal::RandomHook h;
  return h;
}

bool os_request(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;  // a signal, not a failure of the source
    // A short read counts as a failure and is not completed by further calls.
    return got == static_cast<ssize_t>(out.size());
  }
}

}  // namespace

namespace internal {
RandomHook set_random_hook(RandomHook h) { return std::exchange(hook(), std::move(h)); }
}  // namespace internal

CryptoResult<void> fill_random(std::span<std::uint8_t> out) {
  const internal::RandomHook& h = hook();
  // An empty span skips the loop and succeeds without asking the source.
  for (std::size_t at = 0; at < out.size(); at += kRandomRequestMax) {
    const auto piece = out.subspan(at, std::min(kRandomRequestMax, out.size() - at));
    const bool ok = h ? h(piece) : os_request(piece);
    if (!ok) return CryptoError::random_failed();
  }
  return {};
}

CryptoResult<zub::Bytes> random_bytes(std::size_t n) {
  zub::Bytes b(n);
  CRYPTO_TRY(fill_random(b));
  return b;
}

CryptoResult<Key32> random_key() {
  Key32 k;
  CRYPTO_TRY(fill_random(k.span()));
  return k;
}

}  // namespace backup::crypto
