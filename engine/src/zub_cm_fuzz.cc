// libFuzzer target for the ZUCM reader: any bytes as a stream decode to exactly
// the length the header claims or fail with a code, never a fault. It decodes
// only, so each input costs a decode and not a compression; its seeds under
// testdata/zub_cm are streams the writer made, so mutations start from real
// streams. Memory levels above 3 are skipped to keep one run fast (the model
// costs its level's memory and a few microseconds per decoded byte).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zub_cm.h"

namespace {

constexpr std::uint64_t kMaxRaw = 1 << 16;
constexpr int kMaxLevel = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 20 || data[6] > kMaxLevel) return 0;
  std::uint64_t raw = 0;
  if (zub_cm_decompressed_size(data, size, &raw) != 0) return 0;
  const std::uint64_t cap = raw < kMaxRaw ? raw : kMaxRaw;
  std::vector<std::uint8_t> out(cap);
  std::uint64_t n = 0;
  const int rc = zub_cm_decompress(data, size, out.data(), cap, &n);
  if (rc == 0 && n != raw) __builtin_trap();
  if (rc > 0 || rc < -4) __builtin_trap();
  return 0;
}
