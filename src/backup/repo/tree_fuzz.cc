// libFuzzer target: arbitrary bytes as a tree record. Whatever decodes must
// encode to the bytes it was read from (the record's prefix) and decode again
// to the same entries. Corpus: testdata/tree/, replayed by fuzz_replay_test.cc.
#include <cstddef>
#include <cstdint>

#include "backup/repo/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zub::ByteView bytes(data, size);
  auto entries = backup::repo::decode_tree(bytes);
  if (!entries.ok()) return 0;
  const zub::Bytes again = backup::repo::encode_tree(*entries);
  if (again.size() > size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  auto back = backup::repo::decode_tree(again);
  if (!back.ok() || !(*back == *entries)) __builtin_trap();
  return 0;
}
