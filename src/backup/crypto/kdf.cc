/*
 * Derives a password slot's key-encryption key with Argon2id through libargon2's low-level context
 * call, after checking the stored parameters against fixed bounds. Argon2id's working memory is
 * routed through allocate and release, so a malloc failure or a refusal by the test hook comes
 * back as an error result. Two process-wide hooks live in function-local statics. The internal
 * setters swap them, and each derivation reads them without locking.
 */
#include "backup/crypto/kdf.h"

#include <argon2.h>
#include <fmt/format.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "backup/crypto/kdf_internal.h"

namespace backup::crypto {
namespace {

internal::KdfObserver& observer() {
  static internal::KdfObserver o;
  return o;
}
internal::KdfAllocHook& alloc_hook() {
  static internal::KdfAllocHook h;
  return h;
}

// libargon2 asks for its whole memory through this; a refusal comes back as
// ARGON2_MEMORY_ALLOCATION_ERROR instead of an abort or an exception.
int allocate(std::uint8_t** memory, std::size_t bytes) {
  *memory = nullptr;
  // The hook sees the byte count before malloc does, and returning false stands for memory that
  // cannot be had.
  if (alloc_hook() && !alloc_hook()(bytes)) return ARGON2_MEMORY_ALLOCATION_ERROR;
  void* p = std::malloc(bytes);
  if (p == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}
void release(std::uint8_t* memory, std::size_t) { std::free(memory); }

}  // namespace

namespace internal {
KdfObserver set_kdf_observer(KdfObserver o) { return std::exchange(observer(), std::move(o)); }
KdfAllocHook set_kdf_alloc_hook(KdfAllocHook h) { return std::exchange(alloc_hook(), std::move(h)); }
}  // namespace internal

bool within_bounds(const KdfParams& p) {
  return p.memory_kib >= kKdfMemoryMinKib && p.memory_kib <= kKdfMemoryMaxKib && p.iterations >= 1 &&
         p.iterations <= kKdfIterationsMax && p.parallelism >= 1 && p.parallelism <= kKdfParallelismMax;
}

std::string debug_text(const KdfParams& p) {
  return fmt::format("KdfParams {{ memory_kib: {}, iterations: {}, parallelism: {} }}", p.memory_kib,
                     p.iterations, p.parallelism);
}

CryptoResult<Key32> password_kek(zub::ByteView password, const Salt& salt, const KdfParams& params) {
  // Checked before libargon2 runs, so an out-of-range slot costs neither memory nor time, and the
  // message carries the parameters.
  if (!within_bounds(params)) return CryptoError::unsupported("password slot parameters " + debug_text(params));
  // pwdlen is a 32-bit field, so this check keeps the cast below from shortening a longer
  // password.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return CryptoError::unsupported("password slot parameters");
  if (observer()) observer()(params);

  Key32 kek;
  argon2_context ctx{};
  ctx.out = kek.data();
  ctx.outlen = static_cast<std::uint32_t>(kek.size());
  // libargon2 only reads the password; the context type is not const-correct
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.iterations;
  // m_cost is in KiB. Argon2 needs at least 8 KiB per lane, and the lower bound of 8192 already
  // covers 16 lanes (128 KiB).
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  // threads equals lanes. The lane count changes the result, while the thread count affects only
  // speed.
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate;
  ctx.free_cbk = release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return kek;
  // Resource failures report the parameters, as bounds failures do, and any other refusal gets the
  // bare message.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
    return CryptoError::unsupported("password slot parameters " + debug_text(params));
  return CryptoError::unsupported("password slot parameters");
}

}  // namespace backup::crypto
