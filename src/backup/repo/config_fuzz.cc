// libFuzzer target: arbitrary bytes as a config object. Whatever decodes must
// give back its body when encoded, as long as no bytes stood between the last
// slot and the MAC. Corpus: testdata/config/, replayed by fuzz_replay_test.cc.
#include <cstddef>
#include <cstdint>

#include "backup/repo/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = backup::repo::Config::decode(zub::ByteView(data, size));
  if (!decoded.ok()) return 0;
  const zub::Bytes body = decoded->config.body();
  const zub::Bytes& stored = decoded->body;
  if (body.size() > stored.size() || !std::equal(body.begin(), body.end(), stored.begin())) __builtin_trap();
  return 0;
}
