/*
 * Tests that choose_stored picks, for one piece of weight bytes, between keeping it plain, the
 * planes form and an XOR delta against a base, and that the chosen form rebuilds the piece
 * exactly. The same file also tests the argument checks and has_model_extension. Inputs are
 * deterministic because noise and smooth_f32 seed a Mersenne Twister. Each case checks the recipe
 * chosen, that the stored length equals the piece length, and the round trip through rebuild.
 */
#include "weights/stored_piece.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "weights/inspect.h"
#include "weights/layout.h"

namespace weights {
namespace {

// Each byte is the low byte of one generator output, so the same seed always gives the same bytes,
// with no repeating structure.
zub::Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  zub::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Slowly varying float32 values with noisy low mantissa bits: their exponent and
// high bytes repeat, so the planes compress far better than the interleaved form.
zub::Bytes smooth_f32(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  zub::Bytes b(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    // Values stay between 0.75 and 1.25 and change slowly, since i / 5000 takes about 31,416
    // values to go once around the sine.
    float v = 1.0f + 0.25f * std::sin(static_cast<float>(i) / 5000.0f);
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    // Only the low 16 bits of each bit pattern are scrambled, so the sign, exponent and high
    // mantissa bits keep the smooth value's.
    u ^= rng() & 0xFFFF;
    std::memcpy(&b[4 * i], &u, 4);
  }
  return b;
}

// The inverse the reader applies: planes back to bytes, then the XOR with the base.
zub::Bytes rebuild(const StoredPiece& s, std::optional<zub::ByteView> base) {
  zub::Bytes out = decode(s.bytes, s.recipe & 3).value();
  // base must be present whenever the recipe carries kXorRecipe.
  if (s.recipe & kXorRecipe)
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= (*base)[i];
  return out;
}

TEST(StoredPiece, PicksTheFormThatCompressesBestAndRebuildsExactly) {
  const zub::Bytes random = noise(kPieceLength, 1);
  const zub::Bytes smooth = smooth_f32(kPieceLength / 4, 2);
  zub::Bytes near = smooth;  // a fine-tuned copy: a few values differ
  // The step 4096 is a multiple of 4, so the first byte of every 1024th float changes and every
  // other byte matches the base.
  for (std::size_t i = 0; i < near.size(); i += 4096) near[i] ^= 0x5A;
  struct Case {
    const char* what;
    const zub::Bytes& piece;
    std::uint8_t layout;
    const zub::Bytes* base;
    std::uint8_t recipe;
  };
  // Recipe 3 is the planes form with no delta, and kXorRecipe alone is a delta kept as plain
  // bytes. The last case shows that a delta against noise loses to planes.
  const Case cases[] = {
      {"noise stays plain", random, 3, nullptr, 0},
      {"smooth floats as planes", smooth, 3, nullptr, 3},
      {"layout 0 never rearranges", smooth, 0, nullptr, 0},
      {"near copy as a delta", near, 3, &smooth, kXorRecipe},
      {"unrelated base is not used", smooth, 3, &random, 3},
  };
  for (const Case& c : cases) {
    std::optional<zub::ByteView> base;
    if (c.base) base = zub::ByteView(*c.base);
    const auto s = choose_stored(c.piece, c.layout, base);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().message();
    EXPECT_EQ(s->recipe, c.recipe) << c.what;
    // Every form keeps the piece's length; only the recipe tells how to read the bytes back.
    EXPECT_EQ(s->bytes.size(), c.piece.size()) << c.what;
    EXPECT_TRUE(rebuild(*s, base) == c.piece) << c.what;
  }
}

TEST(StoredPiece, RefusesMismatchedInput) {
  const zub::Bytes piece(16, 1), shorter(12, 1), odd(7, 1);
  // A base shorter than the piece is invalid input. A 7-byte piece under layout 1 and layout 4 are
  // also refused, but an empty piece is accepted and stored empty.
  EXPECT_EQ(choose_stored(piece, 3, zub::ByteView(shorter)).error().kind(), zub::ErrorKind::InvalidInput);
  EXPECT_FALSE(choose_stored(odd, 1, std::nullopt).ok());
  EXPECT_FALSE(choose_stored(piece, 4, std::nullopt).ok());
  const auto empty = choose_stored({}, 1, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->bytes.empty());
}

TEST(ModelPath, ExtensionInAnyCase) {
  const struct {
    const char* path;
    bool is_model;
  } cases[] = {{"m.safetensors", true},   {"dir/m.SafeTensors", true}, {"a.b.SAFETENSORS", true},
               {".safetensors", false},   {"dir/.safetensors", false}, {"m.safetensor", false},
               {"m.safetensors.gz", false}, {"safetensors", false},     {"x.safetensors/y", false},
               {"..safetensors", true}};
  // The stem before the extension must be non-empty, so ".safetensors" fails and "..safetensors"
  // (stem ".") passes. The extension must also end the last path component.
  for (const auto& c : cases) EXPECT_EQ(has_model_extension(c.path), c.is_model) << c.path;
}

}  // namespace
}  // namespace weights
