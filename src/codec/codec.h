// The block codecs of an archive, by one-byte id, and the two error constructors
// with which the archive side reports damaged data and newer versions.
//
// What a stored block holds, by codec:
//   0 store  the bytes as they are (stored length = raw length)
//   1 zstd   exactly one zstd frame (level 3 unless the planner asks for 9; the
//            frame records the content size, no checksum); nothing may follow
//   2 lzma2  exactly one .xz stream, one LZMA2 filter, preset 8 | extreme, CRC-64
//   3 cm     exactly one ZUCM stream at level 6 (engine/src/zub_cm.h)
// The raw length is kept beside each block in the index and every decoder is told
// it: a block that decodes to anything else is refused.
//
// All functions are pure and thread-safe: each call builds its own contexts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace codec {

// One row of the codec table.
struct CodecInfo {
  std::string_view name;
  std::string_view description;
  std::uint16_t since;  // archive format version that introduced it
  std::uint8_t id;
};

// The four codecs in id order.
std::span<const CodecInfo> codecs();

inline constexpr std::uint8_t kStore = 0;
inline constexpr std::uint8_t kZstd = 1;
inline constexpr std::uint8_t kLzma2 = 2;
inline constexpr std::uint8_t kCm = 3;

// The stored form of `data` under codec 0 to 3.
zub::Result<zub::Bytes> compress(std::uint8_t codec, zub::ByteView data);
// One zstd frame at the given level (the planner's level 9; codec 1 uses 3).
zub::Result<zub::Bytes> compress_zstd(zub::ByteView data, int level);

// The codec-2 stream of bytes that arrive in pieces: the pieces fed and then
// the rest given to finish() give exactly the bytes that compress(kLzma2, ...)
// gives for all of them at once (the encoder's choices do not depend on how
// its input is cut). One thread at a time.
class XzEncoder {
 public:
  XzEncoder();
  ~XzEncoder();
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;
  zub::Result<void> feed(zub::ByteView more);
  // The whole stream; the encoder is spent.
  zub::Result<zub::Bytes> finish(zub::ByteView rest);

 private:
  zub::Result<void> code(zub::ByteView in, bool last);
  struct State;
  State* state_;
};

// Exactly `raw_length` bytes decoded from a stored block, or an error. Callers
// have refused codec bytes of 4 or more and lengths above 1 GiB already.
zub::Result<zub::Bytes> decompress(std::uint8_t codec, zub::ByteView stored, std::uint64_t raw_length);

// Decodes the one zstd frame of `stored` and returns at most raw_length + 1
// bytes; bytes after the frame are refused. It does not compare the result's
// length with raw_length: callers do, each with its own message.
zub::Result<zub::Bytes> zstd_frame(zub::ByteView stored, std::uint64_t raw_length);

// Errors of kind invalid data and unsupported with the given message.
zub::Error invalid(std::string_view message);
zub::Error unsupported(std::string_view message);

}  // namespace codec
