// libFuzzer target over the container decoder; seeds in
// brindlet/testdata/container_processor/, replayed by fuzz_seeds_test.cc.
#include "brindlet/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brindlet::fuzz::check_container(data, size);
  return 0;
}
