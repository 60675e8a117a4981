#include "weights/layout.h"

#include <cstddef>

namespace weights {
namespace {

std::size_t element_width(std::uint8_t layout) { return layout == 3 ? 4 : 2; }

// Splits bfloat16 elements 16 at a time in a block of fixed length, which the
// compiler turns into vector instructions, then element by element for the rest.
void split_bf16(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n) {
  std::uint8_t* __restrict exponent = out;
  std::uint8_t* __restrict rest = out + n;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t j = 0; j < 16; ++j) {
      const std::uint8_t a = in[2 * (i + j)], b = in[2 * (i + j) + 1];
      exponent[i + j] = static_cast<std::uint8_t>((b << 1) | (a >> 7));
      rest[i + j] = static_cast<std::uint8_t>((b & 0x80) | (a & 0x7F));
    }
  }
  for (; i < n; ++i) {
    const std::uint8_t a = in[2 * i], b = in[2 * i + 1];
    exponent[i] = static_cast<std::uint8_t>((b << 1) | (a >> 7));
    rest[i] = static_cast<std::uint8_t>((b & 0x80) | (a & 0x7F));
  }
}

void join_bf16(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n) {
  const std::uint8_t* __restrict exponent = in;
  const std::uint8_t* __restrict rest = in + n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t p = exponent[i], q = rest[i];
    out[2 * i] = static_cast<std::uint8_t>(((p & 1) << 7) | (q & 0x7F));
    out[2 * i + 1] = static_cast<std::uint8_t>((q & 0x80) | (p >> 1));
  }
}

// Byte k of element i goes to plane k; `to_planes` false runs it backwards.
template <std::size_t W>
void transpose(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n,
               bool to_planes) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < W; ++k) {
      if (to_planes)
        out[k * n + i] = in[W * i + k];
      else
        out[W * i + k] = in[k * n + i];
    }
}

zub::Result<zub::Bytes> arrange(zub::ByteView in, std::uint8_t layout, bool to_planes) {
  if (layout == 0) return zub::Bytes(in.begin(), in.end());
  const std::size_t w = element_width(layout);
  if (in.size() % w != 0)
    return to_planes ? zub::Error::invalid_input("misaligned weight piece")
                     : zub::Error::invalid_data("misaligned weight chunk");
  zub::Bytes out(in.size());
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
