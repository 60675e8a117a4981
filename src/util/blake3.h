// BLAKE3 over the official C implementation (runtime-dispatched SIMD).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <blake3.h>

#include "util/bytes.h"

namespace zub::blake3 {

using Digest = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 32>;

// Incremental hasher in one of the three modes; cheap to copy.
class Hasher {
 public:
  Hasher();                                   // plain hash
  static Hasher keyed(const Key& key);        // keyed hash (a MAC)
  static Hasher derive_key(std::string_view context);  // key derivation

  Hasher& update(ByteView data);
  Digest finalize() const;
  // Extendable output: out.size() bytes starting at byte offset `seek` of the
  // output stream.
  void finalize_xof(std::uint64_t seek, std::span<std::uint8_t> out) const;

 private:
  blake3_hasher h_;
};

// One-shot helpers.
Digest hash(ByteView data);
Digest keyed_hash(const Key& key, ByteView data);
Digest derive_key(std::string_view context, ByteView key_material);

// Lower-case hex of any bytes.
std::string to_hex(ByteView bytes);

}  // namespace zub::blake3
