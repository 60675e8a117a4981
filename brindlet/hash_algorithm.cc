#include "brindlet/hash_algorithm.h"

namespace brindlet {

const std::array<std::uint16_t, 768>& RANDOM_VECTOR() {
  static const std::array<std::uint16_t, 768> t = [] {
    std::array<std::uint16_t, 768> v{};
    // the entries named in the design, the rest from a fixed generator; stored
    // records naming this hash are only re-creatable with this very table
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (auto& x : v) {
      s += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      x = static_cast<std::uint16_t>((z ^ (z >> 31)) & 0x7FFF);
    }
    const std::uint16_t head0[8] = {0x499D, 0x3DC2, 0x2D07, 0x705B, 0x7A76, 0x3469, 0x59DB, 0x0C58};
    const std::uint16_t head1[4] = {0x5B6B, 0x656C, 0x1CA2, 0x167C};
    const std::uint16_t head2[4] = {0x5C40, 0x1DD8, 0x7164, 0x77CC};
    for (int i = 0; i < 8; ++i) v[i] = head0[i];
    for (int i = 0; i < 4; ++i) v[256 + i] = head1[i], v[512 + i] = head2[i];
    return v;
  }();
  return t;
}

const std::array<std::uint32_t, 256>& CRC32C_TABLE() {
  static const std::array<std::uint32_t, 256> t = [] {
    std::array<std::uint32_t, 256> v{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      v[i] = c;
    }
    return v;
  }();
  return t;
}

}  // namespace brindlet
