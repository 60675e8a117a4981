/*
 * Encodes and decodes the blob payload: a codec byte, the plaintext length as u32 little-endian,
 * then the stored or zstd bytes. Decoding checks the header before the codec sees the body.
 */
#include "backup/repo/blob_payload.h"

#include "codec/codec.h"

namespace backup::repo {
namespace {

// One codec byte plus the four-byte length.
constexpr std::size_t kHeader = 5;

}  // namespace

zub::Result<zub::Bytes> encode_blob(zub::ByteView plaintext) {
  if (plaintext.size() > kMaxBlobSize) return zub::Error::invalid_input("blob is too large");
  zub::Bytes out;
  zub::Bytes frame;
  // An empty plaintext skips compression and encodes as five zero bytes.
  if (!plaintext.empty()) frame = ZUB_TRY(codec::compress_zstd(plaintext, 3));
  // A frame equal to or longer than the plaintext is dropped, so data that does not compress costs
  // only the header.
  const bool compressed = !plaintext.empty() && frame.size() < plaintext.size();
  const zub::ByteView data = compressed ? zub::ByteView(frame) : plaintext;
  out.reserve(kHeader + data.size());
  out.push_back(compressed ? codec::kZstd : codec::kStore);
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(plaintext.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

zub::Result<zub::Bytes> decode_blob(zub::ByteView payload) {
  if (payload.size() < kHeader) return zub::Error::invalid_data("blob is damaged or was modified");
  const std::uint8_t id = payload[0];
  // The size check runs first, so a four-byte payload with any codec byte reports damage, not an
  // unknown codec.
  if (id >= 4) return zub::Error::invalid_data("unknown codec in archive");
  if (id == codec::kLzma2 || id == codec::kCm) return zub::Error::invalid_data("blob codec is damaged or was modified");
  const std::uint32_t length = zub::load_le<std::uint32_t>(payload.data() + 1);
  if (length > kMaxBlobSize) return zub::Error::invalid_data("blob is damaged or was modified");
  // The codec must produce exactly `length` bytes; a body that decodes shorter or longer fails
  // with a wrong-size error.
  return codec::decompress(id, payload.subspan(kHeader), length);
}

}  // namespace backup::repo
