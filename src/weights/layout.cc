/*
 * Implements encode and decode through one routine, arrange, which copies layout 0 unchanged,
 * checks that the length holds whole elements, and then dispatches: layout 1 to the bfloat16 bit
 * split or join, 3 to a 4-byte transpose, and any other value to a 2-byte transpose. The bfloat16
 * paths run a 16-element vector loop on little-endian hosts and then a scalar loop for the
 * remaining elements, both computing the same bytes.
 */
#include "weights/layout.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace weights {
namespace {

// Only called for a layout other than 0; every value besides 3 gets width 2, which is how layouts
// above 3 act as 2.
std::size_t element_width(std::uint8_t layout) { return layout == 3 ? 4 : 2; }

using u16x16 = std::uint16_t __attribute__((vector_size(32)));
using u8x16 = std::uint8_t __attribute__((vector_size(16)));

// The lanes of a u16x16 loaded from memory are the little-endian elements only
// on a little-endian machine; elsewhere everything goes element by element.
constexpr bool kVectorLanes = std::endian::native == std::endian::little;

// Splits bfloat16 elements 16 at a time with vector instructions, then element by
// element for the rest; both give the same bytes.
void split_bf16(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  // The exponent plane takes the first n bytes of `out`, and the sign-and-mantissa plane the next
  // n.
  std::uint8_t* const exponent = out;
  std::uint8_t* const rest = out + n;
  std::size_t i = 0;
  if constexpr (kVectorLanes) {
    for (; i + 16 <= n; i += 16) {
      u16x16 v;
      std::memcpy(&v, in + 2 * i, sizeof v);
      // Bits 7-14 of each u16: for bfloat16 1.0, 0x3F80, this gives 0x7F.
      const u8x16 e = __builtin_convertvector((v >> 7) & 0xFF, u8x16);
      // The sign (bit 15) moves down to bit 7 beside the 7 mantissa bits; 0x3F80 gives 0x00.
      const u8x16 r = __builtin_convertvector(((v >> 8) & 0x80) | (v & 0x7F), u8x16);
      std::memcpy(exponent + i, &e, sizeof e);
      std::memcpy(rest + i, &r, sizeof r);
    }
  }
  for (; i < n; ++i) {
    const std::uint8_t a = in[2 * i], b = in[2 * i + 1];
    // With a as the low byte and b as the high byte, b << 1 | a >> 7 is bits 7-14 of the u16; the
    // cast drops b's top bit, the sign, which goes to `rest` instead.
    exponent[i] = static_cast<std::uint8_t>((b << 1) | (a >> 7));
    rest[i] = static_cast<std::uint8_t>((b & 0x80) | (a & 0x7F));
  }
}

void join_bf16(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const std::uint8_t* const exponent = in;
  const std::uint8_t* const rest = in + n;
  std::size_t i = 0;
  if constexpr (kVectorLanes) {
    for (; i + 16 <= n; i += 16) {
      u8x16 e, r;
      std::memcpy(&e, exponent + i, sizeof e);
      std::memcpy(&r, rest + i, sizeof r);
      const u16x16 p = __builtin_convertvector(e, u16x16);
      const u16x16 q = __builtin_convertvector(r, u16x16);
      // The inverse of the split: -2.0 stored as p = 0x80, q = 0x80 gives 0x8000 | 0x4000 | 0 =
      // 0xC000.
      const u16x16 v = ((q & 0x80) << 8) | (p << 7) | (q & 0x7F);
      std::memcpy(out + 2 * i, &v, sizeof v);
    }
  }
  for (; i < n; ++i) {
    const std::uint8_t p = exponent[i], q = rest[i];
    // The exponent's lowest bit becomes bit 7 of the low byte, and its other seven bits fill the
    // high byte under the sign.
    out[2 * i] = static_cast<std::uint8_t>(((p & 1) << 7) | (q & 0x7F));
    out[2 * i + 1] = static_cast<std::uint8_t>((q & 0x80) | (p >> 1));
  }
}

// Byte k of element i goes to plane k; `to_planes` false runs it backwards.
template <std::size_t W>
void transpose(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n,
               bool to_planes) {
  // With W = 2 and n = 3, A0 A1 B0 B1 C0 C1 becomes A0 B0 C0 A1 B1 C1; __restrict requires that
  // `in` and `out` never overlap, which holds because arrange always writes into a new buffer.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < W; ++k) {
      if (to_planes)
        out[k * n + i] = in[W * i + k];
      else
        out[W * i + k] = in[k * n + i];
    }
}

// The same misalignment has two kinds of error: to planes it is a caller's mistake, while back
// from planes it means a stored chunk is damaged.
zub::Result<zub::Bytes> arrange(zub::ByteView in, std::uint8_t layout, bool to_planes) {
  if (layout == 0) return zub::Bytes(in.begin(), in.end());
  const std::size_t w = element_width(layout);
  if (in.size() % w != 0)
    return to_planes ? zub::Error::invalid_input("misaligned weight piece")
                     : zub::Error::invalid_data("misaligned weight chunk");
  zub::Bytes out(in.size());
  // Empty input is aligned for every width and returns an empty result before any element loop
  // runs.
  if (in.empty()) return out;
  const std::size_t n = in.size() / w;
  if (layout == 1) {
    if (to_planes)
      split_bf16(in.data(), out.data(), n);
    else
      join_bf16(in.data(), out.data(), n);
  } else if (layout == 3) {
    transpose<4>(in.data(), out.data(), n, to_planes);
  } else {
    transpose<2>(in.data(), out.data(), n, to_planes);
  }
  return out;
}

}  // namespace

zub::Result<zub::Bytes> encode(zub::ByteView piece, std::uint8_t layout) {
  return arrange(piece, layout, true);
}

zub::Result<zub::Bytes> decode(zub::ByteView planes, std::uint8_t layout) {
  return arrange(planes, layout, false);
}

}  // namespace weights
