// libFuzzer target for the ZUCM reader, with a round trip through the writer.
// Not part of the default build:
//   clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
//     -I engine/src engine/src/zub_cm_fuzz.cc \
//     $(ls engine/src/*.cc | grep -v -e _test.cc -e _fuzz.cc) -o zub_cm_fuzz
//   ./zub_cm_fuzz -rss_limit_mb=4096 engine/src/testdata/zub_cm
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zub_cm.h"

namespace {

// Bounds that keep one run fast: the model costs its level's memory and a few
// microseconds per decoded byte.
constexpr std::uint64_t kMaxRaw = 1 << 16;
constexpr int kMaxLevel = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any bytes as a stream: a result code, never a fault.
  if (size >= 20 && data[6] <= kMaxLevel) {
    std::uint64_t raw = 0;
    if (zub_cm_decompressed_size(data, size, &raw) == 0) {
      const std::uint64_t cap = raw < kMaxRaw ? raw : kMaxRaw;
      std::vector<std::uint8_t> out(cap);
      std::uint64_t n = 0;
      const int rc = zub_cm_decompress(data, size, out.data(), cap, &n);
      if (rc == 0 && n != raw) __builtin_trap();
      if (rc > 0 || rc < -4) __builtin_trap();
    }
  }
  // The same bytes as an input: they come back, and coding twice agrees.
  if (size <= 4096) {
    std::vector<std::uint8_t> a(zub_cm_bound(size)), b(zub_cm_bound(size)), back(size);
    std::uint64_t na = 0, nb = 0, nback = 0;
    if (zub_cm_compress(data, size, a.data(), a.size(), &na, 1) != 0) __builtin_trap();
    if (zub_cm_compress(data, size, b.data(), b.size(), &nb, 1) != 0) __builtin_trap();
    if (na != nb || std::memcmp(a.data(), b.data(), na) != 0) __builtin_trap();
    if (zub_cm_decompress(a.data(), na, back.data(), back.size(), &nback) != 0) __builtin_trap();
    if (nback != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) __builtin_trap();
  }
  return 0;
}
