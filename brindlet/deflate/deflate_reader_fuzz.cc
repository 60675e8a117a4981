// libFuzzer target over the DEFLATE reader and writer; seeds in
// brindlet/testdata/deflate_reader/, replayed by fuzz_seeds_test.cc.
#include "brindlet/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brindlet::fuzz::check_deflate_reader(data, size);
  return 0;
}
