/*
 * Seals and opens versioned XChaCha20-Poly1305 envelopes with libsodium. seal writes the version
 * and kind bytes, draws a 24-byte nonce straight into the output, and encrypts behind it. open
 * rejects short, foreign-version or wrong-kind input before it decrypts. Both build identical
 * associated data with aad_of, so the version, the kind and the caller's context are authenticated
 * although the context is never stored.
 */
#include "backup/crypto/envelope.h"

#include <sodium.h>

#include <string>

#include "backup/crypto/random.h"
#include "backup/crypto/sodium_init.h"

namespace backup::crypto {
namespace {

// Version at 0, kind at 1, nonce at 2..25, ciphertext from 26. The 16-byte tag follows the
// ciphertext, so the overhead is 26 + 16 = 42.
constexpr std::size_t kNonceAt = 2;
constexpr std::size_t kCipherAt = 26;
constexpr std::size_t kTagSize = 16;

// Version byte, kind byte, then the context. A reader passing any other context or kind gets a
// failed authentication rather than a wrong plaintext.
zub::Bytes aad_of(std::uint8_t kind, zub::ByteView context) {
  zub::Bytes aad;
  aad.reserve(2 + context.size());
  aad.push_back(kEnvelopeVersion);
  aad.push_back(kind);
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

}  // namespace

std::string_view kind_name(std::uint8_t kind) {
  switch (kind) {
    case kDataBlob: return "data blob";
    case kTreeBlob: return "tree blob";
    case kPackHeader: return "pack header";
    case kIndexSegment: return "index segment";
    case kSnapshot: return "snapshot";
    default: return "object";
  }
}

CryptoResult<zub::Bytes> seal(const Key32& key, std::uint8_t kind, zub::ByteView context, zub::ByteView plaintext) {
  // Runs before any libsodium call in both seal and open.
  ensure_sodium();
  zub::Bytes out(plaintext.size() + kEnvelopeOverhead);
  out[0] = kEnvelopeVersion;
  out[1] = kind;
  CRYPTO_TRY(fill_random(std::span<std::uint8_t>(out.data() + kNonceAt, 24)));
  const zub::Bytes aad = aad_of(kind, context);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kCipherAt, &written, plaintext.data(),
                                                            plaintext.size(), aad.data(), aad.size(), nullptr,
                                                            out.data() + kNonceAt, key.data());
  // Libsodium reports ciphertext plus tag as written. For example, 5 plaintext bytes must give 21
  // written and a 47-byte envelope.
  if (rc != 0 || written != plaintext.size() + kTagSize) return CryptoError::damaged("encryption");
  return out;
}

CryptoResult<SecretBytes> open(const Key32& key, std::uint8_t kind, zub::ByteView context, zub::ByteView sealed) {
  ensure_sodium();
  const std::string_view name = kind_name(kind);
  // Checked before any byte of sealed is read, so empty input and every input under 42 bytes
  // report Damaged with the kind's name.
  if (sealed.size() < kEnvelopeOverhead) return CryptoError::damaged(name);
  if (sealed[0] != kEnvelopeVersion)
    return CryptoError::unsupported(std::string(name) + " envelope version " + std::to_string(sealed[0]));
  // The kind byte is also in the associated data. A kind byte rewritten to the expected value
  // still fails authentication below.
  if (sealed[1] != kind) return CryptoError::damaged(name);
  const zub::Bytes aad = aad_of(kind, context);
  // Sized to the exact plaintext; the decrypt call gets everything from offset 26, meaning
  // ciphertext and tag together.
  SecretBytes plain(sealed.size() - kEnvelopeOverhead);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + kCipherAt,
                                                            sealed.size() - kCipherAt, aad.data(), aad.size(),
                                                            sealed.data() + kNonceAt, key.data());
  if (rc != 0 || written != plain.size()) return CryptoError::damaged(name);
  return plain;
}

}  // namespace backup::crypto
