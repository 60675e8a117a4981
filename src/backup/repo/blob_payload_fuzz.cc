// libFuzzer target: arbitrary bytes as a blob payload. A payload that decodes
// must hold exactly its declared length, and re-encoding the plaintext must
// decode to it again. Corpus: testdata/blob_payload/, replayed by
// fuzz_replay_test.cc.
#include <cstddef>
#include <cstdint>

#include "backup/repo/blob_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // declared lengths stay small, so the fuzzer spends no time on 1 GiB buffers
  if (size >= 5 && zub::load_le<std::uint32_t>(data + 1) > (1u << 24)) return 0;
  auto plain = backup::repo::decode_blob(zub::ByteView(data, size));
  if (!plain.ok()) return 0;
  if (plain->size() != zub::load_le<std::uint32_t>(data + 1)) __builtin_trap();
  auto again = backup::repo::encode_blob(*plain);
  if (!again.ok()) __builtin_trap();
  auto back = backup::repo::decode_blob(*again);
  if (!back.ok() || *back != *plain) __builtin_trap();
  return 0;
}
