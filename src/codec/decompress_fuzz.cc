// libFuzzer target for the block decoders: any bytes as a stored block of any
// codec with a claimed raw length; the result is exactly that length or an
// error, never a crash or memory beyond the claim.
// Input: codec id (byte 0, mod 4), raw length (bytes 1-3, little-endian, below
// 1 MiB), then the stored block. A context-mixing stream above memory level 3 or
// 64 KiB is left to its own target, which bounds both for speed.
#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t id = data[0] % 4;
  const std::uint64_t raw = (data[1] | std::uint64_t{data[2]} << 8 | std::uint64_t{data[3]} << 16) % (1u << 20);
  const zub::ByteView stored(data + 4, size - 4);
  if (id == codec::kCm && (stored.size() < 7 || stored[6] > 3)) return 0;
  // the model decodes a few microseconds a byte: short claims keep runs fast
  if (id == codec::kCm && raw > (1u << 16)) return 0;
  const auto out = codec::decompress(id, stored, raw);
  if (out.ok() && out->size() != raw) __builtin_trap();
  return 0;
}
