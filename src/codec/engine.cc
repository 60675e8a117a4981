/*
 * Wraps the context-mixing engine's C functions as compress and decompress calls over byte
 * vectors, and turns each nonzero engine return code into a codec error. Compression sizes its
 * output buffer from the engine's bound. Decompression compares the size the stream announces with
 * the expected raw length before it allocates or decodes anything.
 */
#include "codec/engine.h"

#include <algorithm>

#include "codec/codec.h"
#include "zub_cm.h"

namespace engine {
namespace {

constexpr int kLevel = 6;

// Codes -1 to -4 each get their own message; any other nonzero code gets the generic argument
// message.
zub::Error engine_error(int code) {
  switch (code) {
    case -1: return codec::invalid("not a valid engine stream");
    case -2: return codec::invalid("engine stream is corrupt (checksum mismatch)");
    case -3: return codec::invalid("engine ran out of memory");
    case -4: return codec::invalid("engine output buffer too small");
    default: return codec::invalid("engine rejected its arguments");
  }
}

}  // namespace

zub::Result<zub::Bytes> compress(zub::ByteView data) {
  const std::uint64_t capacity = zub_cm_bound(data.size());
  zub::Bytes out(capacity);
  std::uint64_t written = 0;
  const int rc = zub_cm_compress(data.data(), data.size(), out.data(), capacity, &written, kLevel);
  if (rc != 0) return engine_error(rc);
  // The min keeps the resize inside the buffer even if the engine reports more bytes than its
  // capacity.
  out.resize(std::min(written, capacity));
  return out;
}

zub::Result<zub::Bytes> decompress(zub::ByteView stored, std::uint64_t raw_length) {
  std::uint64_t announced = 0;
  int rc = zub_cm_decompressed_size(stored.data(), stored.size(), &announced);
  if (rc != 0) return engine_error(rc);
  // Because this returns first, a stream that claims a huge size never drives the allocation
  // below.
  if (announced != raw_length) return codec::invalid("engine stream has an unexpected size");
  zub::Bytes out(raw_length);
  std::uint64_t written = 0;
  rc = zub_cm_decompress(stored.data(), stored.size(), out.data(), raw_length, &written);
  if (rc != 0) return engine_error(rc);
  out.resize(std::min(written, raw_length));
  return out;
}

}  // namespace engine
