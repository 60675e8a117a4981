// libFuzzer round trip of the x86 branch conversion: decoding what encoding made
// gives the input back, and decoding arbitrary bytes stays in bounds.
// Build by hand, e.g.:
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     src/transform/bcj_x86_fuzz.cc src/transform/bcj_x86.cc
#include <cstddef>
#include <cstdint>

#include "transform/bcj_x86.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zub::Bytes original(data, data + size);
  zub::Bytes b = original;
  transform::bcj_x86(b, true);
  transform::bcj_x86(b, false);
  if (b != original) __builtin_trap();
  b = original;
  transform::bcj_x86(b, false);
  return 0;
}
