/*
 * Chooses what to store for one piece by comparing zstd level-3 compressed lengths of up to four
 * candidates, all sized through one Sizer that reuses its context and scratch buffer. The plain
 * piece is the default; the planes, the XOR delta and the delta's planes replace it only when they
 * beat the current best by a margin. Only lengths are compared, and the compressed output itself
 * is discarded.
 */
#include "weights/stored_piece.h"

#include <memory>

#include <zstd.h>

#include "weights/layout.h"

namespace weights {
namespace {

// Level of the size comparison; the block itself is compressed later.
constexpr int kZstdLevel = 3;

// Keeps one compression context and one scratch buffer for all the sizings of one call.
class Sizer {
 public:
  Sizer() : ctx_(ZSTD_createCCtx(), ZSTD_freeCCtx) {}

  // Length of the zstd compression of `data`.
  zub::Result<std::uint64_t> size(zub::ByteView data) {
    // The context is null if its creation failed, and every call checks for that.
    if (!ctx_) return zub::Error::other("zstd could not create a compression context");
    scratch_.resize(ZSTD_compressBound(data.size()));
    const std::size_t r = ZSTD_compressCCtx(ctx_.get(), scratch_.data(), scratch_.size(),
                                            data.data(), data.size(), kZstdLevel);
    if (ZSTD_isError(r)) return zub::Error::other(ZSTD_getErrorName(r));
    return r;
  }

 private:
  std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> ctx_;
  zub::Bytes scratch_;
};

}  // namespace

zub::Result<StoredPiece> choose_stored(zub::ByteView piece, std::uint8_t layout,
                                       std::optional<zub::ByteView> base) {
  if (base && base->size() != piece.size())
    return zub::Error::invalid_input("delta base differs in length from the piece");
  if (layout > 3) return zub::Error::invalid_input("unknown weight layout");
  Sizer z;
  StoredPiece best{zub::Bytes(piece.begin(), piece.end()), 0};
  std::uint64_t best_size = ZUB_TRY(z.size(piece));

  if (layout != 0) {
    zub::Bytes planes = ZUB_TRY(encode(piece, layout));
    const std::uint64_t s = ZUB_TRY(z.size(planes));
    // Planes win only by more than 32 bytes; a plain piece of 1000 compressed bytes needs planes
    // under 968.
    if (s + 32 < best_size) {
      best = {std::move(planes), layout};
      best_size = s;
    }
  }

  if (base) {
    zub::Bytes x(piece.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = piece[i] ^ (*base)[i];
    const std::uint64_t sx = ZUB_TRY(z.size(x));
    zub::Bytes y = ZUB_TRY(encode(x, layout));
    const std::uint64_t sy = ZUB_TRY(z.size(y));
    // Worked numbers: with the plain piece at 1000, a delta of 900 wins because 936 < 1000, and
    // the best size becomes 904; then the delta's planes must come under 868. With layout 0, y is
    // a copy of x, so sy equals sx and the second test never wins.
    if (sx + 36 < best_size) {
      best = {std::move(x), kXorRecipe};
      best_size = sx + 4;  // the base id a delta costs
    }
    if (sy + 36 < best_size) best = {std::move(y), static_cast<std::uint8_t>(layout | kXorRecipe)};
  }
  return best;
}

}  // namespace weights
