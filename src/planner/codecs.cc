/*
 * Implements BlockCodecs on top of the codec library and liblzma, and provides the one shared
 * default instance.
 */
#include <lzma.h>

#include "codec/codec.h"
#include "planner/policy.h"

namespace pack {

zub::Result<zub::Bytes> BlockCodecs::compress(std::uint8_t codec, zub::ByteView data) const {
  return codec::compress(codec, data);
}

zub::Result<zub::Bytes> BlockCodecs::zstd(zub::ByteView data, int level) const {
  return codec::compress_zstd(data, level);
}

// The planner's sample prediction only: block codec 2 goes through codec::compress.
zub::Result<zub::Bytes> BlockCodecs::xz(zub::ByteView data, std::uint32_t preset) const {
  // lzma_stream_buffer_bound sizes out for the largest possible .xz output, so one encode call
  // fits; pos then holds the written length that trims out.
  zub::Bytes out(lzma_stream_buffer_bound(data.size()));
  std::size_t pos = 0;
  const lzma_ret r = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(),
                                             &pos, out.size());
  if (r != LZMA_OK) return codec::invalid("lzma compression failed");
  out.resize(pos);
  return out;
}

const BlockCodecs& default_codecs() {
  static const BlockCodecs codecs;
  return codecs;
}

}  // namespace pack
