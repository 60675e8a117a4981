/*
 * Wraps the BLAKE3 C hasher. A Hasher holds the C state and is initialised in plain, keyed or
 * key-derivation mode, then takes data through update. finalize and finalize_xof are const and
 * return output without updating the stored state. The one-shot helpers chain construction, a
 * single update and finalize.
 */
#include "util/blake3.h"

namespace zub::blake3 {

Hasher::Hasher() { blake3_hasher_init(&h_); }

Hasher Hasher::keyed(const Key& key) {
  Hasher h;
  blake3_hasher_init_keyed(&h.h_, key.data());
  return h;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher h;
  // The context is passed with its length, so it need not be NUL-terminated.
  blake3_hasher_init_derive_key_raw(&h.h_, context.data(), context.size());
  return h;
}

Hasher& Hasher::update(ByteView data) {
  blake3_hasher_update(&h_, data.data(), data.size());
  return *this;
}

Digest Hasher::finalize() const {
  Digest d;
  blake3_hasher_finalize(&h_, d.data(), d.size());
  return d;
}

void Hasher::finalize_xof(std::uint64_t seek, std::span<std::uint8_t> out) const {
  // Writes out.size() bytes taken from byte offset seek of the extendable output.
  blake3_hasher_finalize_seek(&h_, seek, out.data(), out.size());
}

Digest hash(ByteView data) { return Hasher().update(data).finalize(); }

Digest keyed_hash(const Key& key, ByteView data) { return Hasher::keyed(key).update(data).finalize(); }

Digest derive_key(std::string_view context, ByteView key_material) {
  return Hasher::derive_key(context).update(key_material).finalize();
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  // Two characters per byte, with the high nibble first, so byte 0xA7 becomes "a7".
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace zub::blake3
