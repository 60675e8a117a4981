// libFuzzer target: arbitrary bytes as an envelope, opened under a fixed key
// and context as the kind named by the first byte. Authentication cannot be
// forged, so this exercises the checks before it; anything that opens must
// seal again to an envelope that opens to the same plaintext.
// Corpus: testdata/envelope/, replayed by envelope_fuzz_replay_test.cc.
#include <cstddef>
#include <cstdint>

#include "backup/crypto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  backup::crypto::Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3);
  const std::uint8_t context[32] = {};
  const std::uint8_t kind = data[0] % 7;
  const zub::ByteView sealed(data + 1, size - 1);
  auto plain = backup::crypto::open(key, kind, context, sealed);
  if (!plain.ok()) {
    if (to_error(plain.error()).message().empty()) __builtin_trap();
    return 0;
  }
  auto again = backup::crypto::seal(key, kind, context, zub::ByteView(plain->data(), plain->size()));
  if (!again.ok()) return 0;
  auto back = backup::crypto::open(key, kind, context, *again);
  if (!back.ok() || *back != *plain) __builtin_trap();
  return 0;
}
