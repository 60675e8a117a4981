// libFuzzer target over the stream re-creation; seeds in
// brindlet/testdata/stream_processor/, replayed by fuzz_seeds_test.cc.
#include "brindlet/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brindlet::fuzz::check_recreation(data, size);
  return 0;
}
