// libFuzzer round trip of the x86 branch conversion: decoding what encoding made
// gives the input back, and decoding arbitrary bytes stays in bounds. Built with
// ZUB_FUZZ; its corpus is testdata/bcj_x86/.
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
