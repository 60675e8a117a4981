/*
 * Packs a safetensors model by cutting its header into content-defined text chunks and reading
 * each tensor in fixed-length pieces. A piece already stored with the same digest and length is
 * reused; otherwise weights::choose_stored picks its stored form, possibly as an XOR against the
 * piece that has the same tensor key and was stored earlier in the run. One BLAKE3 hasher runs
 * over the header and the pieces in file order, and its byte count must equal the file size at the
 * end. All shared state lives in the builder: dedup, chunks, tensor_bases and stats. pack_model
 * opens the file, honours `skip` and falls back to plain streaming when inspection fails.
 */
#include "pack/model_family.h"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "pack/chunker.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "weights/inspect.h"
#include "weights/stored_piece.h"

namespace pack {
namespace {

namespace platform = zub::platform;
using zub::Bytes;
using zub::ByteView;
using zub::Result;

// Most delta bases remembered in one run.
constexpr std::size_t kMaxTensorBases = 100000;

class ModelPacker {
 public:
  ModelPacker(Builder& builder, const InputFile& input) : b_(builder), input_(input) {}

  Result<void> run(const platform::File& file, const weights::Model& model) {
    zub::blake3::Hasher hasher;
    // The header is hashed and counted first, so the final length check requires the header plus
    // all tensor pieces to cover the file.
    std::uint64_t hashed = model.header.size();
    hasher.update(model.header);
    std::vector<std::uint32_t> ids;
    for (const auto& [off, len] : split_chunks(model.header)) {
      const ByteView chunk = ByteView(model.header).subspan(off, len);
      ids.push_back(ZUB_TRY(b_.add_chunk(zub::blake3::hash(chunk), len, chunk, KindRule{kKindText})));
    }
    Bytes piece;
    for (const weights::Tensor& t : model.tensors) {
      // Each tensor gives pieces of kPieceLength bytes with a shorter last one; a zero-size tensor
      // gives none.
      for (std::uint64_t p = 0; p < t.size; p += weights::kPieceLength) {
        piece.resize(static_cast<std::size_t>(std::min(t.size - p, weights::kPieceLength)));
        ZUB_TRY(file.read_exact_at(piece, t.start + p));
        hasher.update(piece);
        hashed += piece.size();
        ids.push_back(ZUB_TRY(place_piece(t, p, piece)));
      }
    }
    // a file that grew while it was read would be recorded short
    const auto st = ZUB_TRY(file.stat());
    // A file that grew or shrank during reading fails the run instead of being recorded with a
    // digest of the wrong length.
    if (static_cast<std::uint64_t>(st.st_size) != hashed)
      return zub::Error::invalid_data("model length changed while packing");
    b_.stats.models += 1;
    const auto seconds = file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).first;
    b_.push_file(input_, hashed, static_cast<std::int64_t>(seconds), hasher.finalize(), 0, hashed, std::move(ids));
    return zub::ok();
  }

 private:
  Result<std::uint32_t> place_piece(const weights::Tensor& t, std::uint64_t p, ByteView piece) {
    const format::Digest digest = zub::blake3::hash(piece);
    const auto length = static_cast<std::uint32_t>(piece.size());
    TensorKey key{t.name, t.dtype, t.shape, p};
    std::uint32_t id;
    // The key is the digest of the raw piece, not of its stored bytes, so an identical piece is
    // found again even when it was first stored as a delta or as planes.
    if (const auto it = b_.dedup.find({digest, length}); it != b_.dedup.end()) {
      b_.stats.duplicate_bytes += length;
      id = it->second;
    } else {
      std::optional<Bytes> base_bytes;
      std::uint32_t base_id = 0;
      if (const auto it = b_.tensor_bases.find(key); it != b_.tensor_bases.end()) {
        const format::ChunkRef& base = b_.chunks[it->second.chunk];
        // A base is used only at the same length and only when it is not itself a delta; otherwise
        // choose_stored gets no base.
        if (base.length == length && !(base.recipe & weights::kXorRecipe)) {
          base_bytes = ZUB_TRY(read_base(it->second, base));
          base_id = it->second.chunk;
        }
      }
      std::optional<ByteView> base_view;
      if (base_bytes) base_view = ByteView(*base_bytes);
      const weights::StoredPiece best = ZUB_TRY(weights::choose_stored(piece, t.layout, base_view));
      const bool is_delta = best.recipe & weights::kXorRecipe;
      if (is_delta) b_.stats.xor_delta_bytes += length;
      // The low two recipe bits are the layout, and any nonzero value counts the piece as plane
      // bytes.
      if (best.recipe & 3) b_.stats.plane_bytes += length;
      id = ZUB_TRY(b_.add_chunk(digest, length, best.bytes, KindRule{{}, false, true}, best.recipe,
                                is_delta ? base_id : 0));
    }
    // a delta is never a base, so no delta rests on another
    if (!(b_.chunks[id].recipe & weights::kXorRecipe) && b_.tensor_bases.size() < kMaxTensorBases)
      b_.tensor_bases.try_emplace(std::move(key), TensorBase{input_.path, t.start + p, id});
    return id;
  }

  // The base piece's bytes, read again from its own file, which must still hold
  // them: the reader rebuilds the delta from the stored base chunk.
  Result<Bytes> read_base(const TensorBase& where, const format::ChunkRef& chunk) {
    // The handle is kept across calls and reopened only when the base path changes, so consecutive
    // bases from one file share a single open.
    if (!base_file_ || base_path_ != where.path) {
      base_file_ = ZUB_TRY(platform::File::open(where.path, O_RDONLY | O_CLOEXEC));
      base_path_ = where.path;
    }
    Bytes bytes(chunk.length);
    ZUB_TRY(base_file_->read_exact_at(bytes, where.offset));
    // The stored digest is that of the raw piece, so any change to the base file since it was
    // packed is caught here.
    if (zub::blake3::hash(bytes) != chunk.digest) return zub::Error::invalid_data("model base changed while packing");
    return bytes;
  }

  Builder& b_;
  const InputFile& input_;
  std::optional<platform::File> base_file_;  // the last base file read
  std::string base_path_;
};

}  // namespace

Result<bool> pack_model(Builder& builder, const InputFile& input, std::uint64_t stream_piece,
                        std::optional<FileId> skip) {
  auto file = ZUB_TRY(platform::File::open(input.path, O_RDONLY | O_CLOEXEC));
  if (skip) {
    const auto st = ZUB_TRY(file.stat());
    // `skip` matches by device and inode, so the archive being written is left out even under
    // another path.
    if (*skip == FileId{st.st_dev, st.st_ino}) return false;
  }
  auto model = weights::inspect(file);
  if (!model.ok()) {
    // not a model after all (or its header could not be read): a plain file
    file = platform::File();
    return builder.add_streamed(input, stream_piece, skip);
  }
  ZUB_TRY(ModelPacker(builder, input).run(file, *model));
  return true;
}

}  // namespace pack
