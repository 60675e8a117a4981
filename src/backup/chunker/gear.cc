/*
 * Builds a repository's gear table by running keyed BLAKE3 over the gear text and taking 2048
 * bytes of extendable output as 256 little-endian u64 values.
 */
#include "backup/chunker/gear.h"

#include <blake3.h>

#include "backup/crypto/format_constants.h"
#include "util/bytes.h"

namespace backup::chunker {

Gear Gear::make(const crypto::Key32& chunker_subkey) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, chunker_subkey.data());
  blake3_hasher_update(&h, crypto::kGearText.data(), crypto::kGearText.size());
  std::array<std::uint8_t, 2048> out;
  blake3_hasher_finalize_seek(&h, 0, out.data(), out.size());
  // The hasher state is wiped before returning, since it was keyed with the subkey.
  crypto::wipe(&h, sizeof h);
  Gear g;
  for (std::size_t i = 0; i < g.table.size(); ++i) g.table[i] = zub::load_le<std::uint64_t>(out.data() + 8 * i);
  return g;
}

}  // namespace backup::chunker
