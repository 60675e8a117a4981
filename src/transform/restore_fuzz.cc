// libFuzzer target for restoring a transformed file: any bytes as the stored
// form of any transform with a claimed original length; the result is exactly
// that length or an error, never a crash.
// Input: transform id (byte 0, mod 4: 0 unknown, 1 brindlet, 2 jpeg, 3
// bcj-x86), original length (bytes 1-3, little-endian, below 1 MiB), then the
// stored form.
#include <cstddef>
#include <cstdint>

#include "transform/trials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t id = data[0] % 4;
  const std::uint64_t original = (data[1] | std::uint64_t{data[2]} << 8 | std::uint64_t{data[3]} << 16) % (1u << 20);
  const auto out = transform::restore(id, zub::ByteView(data + 4, size - 4), original);
  if (out.ok() && out->size() != original) __builtin_trap();
  return 0;
}
