// The coded bytes of the coefficient model are a stored format: these digests of
// partitions coded from fixed synthetic coefficients were recorded once, so any
// change to the coders, the contexts or the predictions that alters a single bit
// shows here. The inputs need no outside tool: quantizers small enough for the
// noise-threshold trees, coefficients up to the coded limit, DC jumps that wrap.
#include <gtest/gtest.h>

#include <random>

#include "ostrel/structs/ostrel_decoder.h"
#include "ostrel/structs/ostrel_encoder.h"
#include "util/blake3.h"

namespace ostrel {
namespace {

struct Synthetic {
  std::vector<BlockBasedImage> images;
  std::vector<QuantizationTables> tables;
  TruncateComponents truncation;
};

QuantizationTables table(std::uint32_t base, std::uint32_t step, std::uint32_t dc = 0) {
  QuantizationTables t;
  for (unsigned i = 0; i < 64; ++i) {
    const auto q = static_cast<std::uint16_t>(i == 0 ? base + 8 + dc : base + step * ((i / 8) + (i % 8)));
    t.transposed_quantizers[i] = q;
    t.natural_quantizers[(i % 8) * 8 + i / 8] = q;
  }
  // the thresholds as the table constructor derives them for quantizers below 9
  for (unsigned p = 0; p < 14; ++p) t.noise_thresholds[p] = static_cast<std::uint8_t>(p % 4);
  return t;
}

// Luma of 2w × 2h blocks and two chroma planes of w × h, as in a 4:2:0 frame.
// `loud`: large quantizers and coefficients, so the extrapolated pixels leave the
// 16-bit range and the model switches matter.
Synthetic make(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool loud) {
  Synthetic s;
  std::mt19937 rng(seed);
  const std::uint32_t dims[3][2] = {{2 * w, 2 * h}, {w, h}, {w, h}};
  s.truncation.components_count = 3;
  s.truncation.mcu_columns = w;
  s.truncation.mcu_rows = h;
  s.tables = {table(1, 1), table(3, 2), table(12, 5)};
  if (loud) s.tables = {table(60, 10, 200), table(90, 20, 150), table(255, 0)};
  for (unsigned c = 0; c < 3; ++c) {
    const auto [bw, bh] = dims[c];
    BlockBasedImage image = BlockBasedImage::full(bw, bh);
    std::int32_t dc = 0;
    for (std::uint32_t i = 0; i < bw * bh; ++i) {
      AlignedBlock& b = image.at(i);
      const std::uint32_t kind = rng() % 16;
      dc += static_cast<std::int32_t>(rng() % 41) - 20;
      if (kind == 0) dc = static_cast<std::int32_t>(rng() % 2049) - 1024;  // a jump anywhere
      dc = std::clamp(dc, -1024, 1024);
      b.coef[0] = static_cast<std::int16_t>(dc / static_cast<std::int32_t>(s.tables[c].transposed_quantizers[0]));
      const std::uint32_t spread = kind == 1 ? 11 : kind < 6 ? 6 : 3;
      for (unsigned j = 1; j < 64; ++j) {
        if (kind == 2) break;  // a flat block
        const std::uint32_t u = j / 8, v = j % 8;
        if (rng() % (2 + 2 * (u + v)) != 0) continue;
        const std::uint32_t bits = rng() % (spread + 1);
        std::int32_t mag = bits == 0 ? 1 : static_cast<std::int32_t>((1u << bits) | (rng() & ((1u << bits) - 1)));
        // a real frame's dequantized values stay within what the pixels allow
        mag = std::min<std::int32_t>(mag, loud ? 2047 : std::min(2047, 2048 / s.tables[c].transposed_quantizers[j]));
        b.coef[j] = static_cast<std::int16_t>(rng() & 1 ? mag : -mag);
      }
    }
    s.truncation.component_limits[c] = {bh, bw * bh};
    s.images.push_back(std::move(image));
  }
  return s;
}

std::string digest(zub::ByteView bytes) { return zub::blake3::to_hex(zub::blake3::hash(bytes)); }

TEST(CoefficientGolden, CodedBytesStayTheSame) {
  struct Case {
    std::uint32_t w, h, seed;
    bool loud, shared, dc;
    const char* expected;
  };
  const Case cases[] = {
      {13, 9, 1, false, true, true,
       "9f89e670335e7bd1e9bfc69363fbfe27873f166a48d01127b49c263bb343706c"},
      {1, 3, 7, false, true, true,
       "7bce295427af8e8f5c0b32a294791a10abf7ce425a1fe6782532b73538f8ada1"},
      {24, 16, 99, false, true, true,
       "db3f6b79f5f9ae064c7bb1a9394375afe31ccf0989c4e2ecb2c3ece5e9d02d00"},
      {9, 7, 5, true, true, true,
       "30d72954b6db4465a3395e2880961b6f0bd9c3760db9f3a9beb529369c15e5a5"},
      {9, 7, 5, true, false, false,
       "9a24992d1b2cfaa7ef043957e7ef5d18e292eb1f8439f6bee129b2a9bdc0b1db"},
      {9, 7, 5, true, true, false,
       "07b9668e92d0bb73f0c8690e2a30d5498f4a9dd853f6874780a1512e625ca0a1"},
      {9, 7, 5, true, false, true,
       "4586f7af645c20da5b79584aa8438f3aacfbff9837db279347bdc5b91741bf96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " seed " << c.seed << " loud " << c.loud << " switches "
                                      << c.shared << c.dc);
    const Synthetic s = make(c.w, c.h, c.seed, c.loud);
    VecSink sink;
    auto encoded = ostrel_encode_row_range(s.tables, s.images, sink, s.truncation, 0, ~0u, true, c.shared, c.dc);
    ASSERT_TRUE(encoded.ok()) << encoded.error().display();
    EXPECT_EQ(digest(sink.out), c.expected) << "size " << sink.out.size();

    std::vector<BlockBasedImage> decoded;
    for (const auto& image : s.images) {
      decoded.push_back(BlockBasedImage::for_append(image.block_width(), image.original_height(), 0,
                                                    image.held_blocks()));
    }
    SpanSource source(sink.out);
    auto result = ostrel_decode_row_range(s.tables, s.truncation, decoded, source, 0, ~0u, true, c.shared, c.dc);
    ASSERT_TRUE(result.ok()) << result.error().display();
    for (std::size_t k = 0; k < decoded.size(); ++k) {
      unsigned mismatches = 0;
      for (std::uint32_t i = 0; i < s.images[k].held_blocks(); ++i) {
        mismatches += decoded[k].get(i).coef != s.images[k].get(i).coef;
      }
      EXPECT_EQ(mismatches, 0u) << "component " << k;
    }
  }
}

}  // namespace
}  // namespace ostrel
