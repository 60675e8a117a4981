#include "codec/codec.h"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "codec/engine.h"

namespace codec {
namespace {

constexpr CodecInfo kCodecs[] = {
    {"store", "raw bytes", 1, kStore},
    {"zstd", "one zstd frame", 1, kZstd},
    {"lzma2", "one .xz stream", 1, kLzma2},
    {"cm", "one ZUCM stream (engine/src/zub_cm)", 1, kCm},
};

constexpr int kZstdLevel = 3;
constexpr std::uint32_t kXzPreset = 8 | LZMA_PRESET_EXTREME;

// liblzma has no strerror of its own; these are the texts users see.
zub::Error lzma_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_DATA_ERROR: return invalid("lzma data error");
    case LZMA_OPTIONS_ERROR: return invalid("invalid options");
    case LZMA_FORMAT_ERROR: return invalid("stream/file format not recognized");
    case LZMA_MEMLIMIT_ERROR: return invalid("memory limit reached");
    case LZMA_MEM_ERROR: return zub::Error::other("can't allocate memory");
    case LZMA_NO_CHECK: return invalid("no integrity check was available");
    case LZMA_UNSUPPORTED_CHECK: return invalid("liblzma not built with check support");
    default: return zub::Error::other("liblzma internal error");
  }
}

// The first output buffer of a streaming decoder: generous for compressible
// data, never past what the block may decode to.
std::size_t first_capacity(std::size_t stored, std::uint64_t limit) {
  const std::uint64_t guess = std::max<std::uint64_t>(32 * std::uint64_t{stored}, 1u << 20);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(guess, limit)));
}

// Doubles the buffer, capped at `limit`; false when it is already there.
bool grow(zub::Bytes& out, std::uint64_t limit) {
  if (out.size() >= limit) return false;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{out.size()}, limit)));
  return true;
}

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

zub::Result<zub::Bytes> xz_compress(zub::ByteView data) {
  XzEncoder e;
  return e.finish(data);
}

zub::Result<zub::Bytes> xz_decompress(zub::ByteView stored, std::uint64_t raw_length) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // No memory limit, no concatenated streams: exactly one .xz stream.
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) throw std::bad_alloc();
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&strm);
  const std::uint64_t limit = raw_length + 1;
  zub::Bytes out(first_capacity(stored.size(), limit));
  strm.next_in = stored.data();
  strm.avail_in = stored.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  for (;;) {
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) {
      // Anything after the stream is refused, as long as more output is wanted.
      if (strm.avail_in > 0 && strm.total_out < limit) return invalid("corrupt xz stream");
      break;
    }
    if (ret == LZMA_BUF_ERROR) {
      if (strm.avail_in == 0) return zub::Error::unexpected_eof("premature eof");
      return invalid("corrupt xz stream");
    }
    if (ret != LZMA_OK) return lzma_error(ret);
    if (strm.avail_out == 0) {
      const std::size_t done = out.size();
      if (!grow(out, limit)) break;  // raw length + 1 bytes are out: the length check fails
      strm.next_out = out.data() + done;
      strm.avail_out = out.size() - done;
    }
  }
  out.resize(strm.total_out);
  return out;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// liblzma's own allocation takes its 64 MiB match-finder hash from calloc,
// whose fresh pages are first read (mapping the shared zero page) and then
// written: every page costs a second fault and a TLB flush on each core
// running another thread of the run. Given an allocator, it clears the hash
// itself, which writes each page once. The encoded bytes are the same.
void* lzma_malloc(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return std::malloc(count * size);
}
void lzma_free(void*, void* p) { std::free(p); }
const lzma_allocator kLzmaAllocator{lzma_malloc, lzma_free, nullptr};

}  // namespace

struct XzEncoder::State {
  lzma_stream strm = LZMA_STREAM_INIT;
  zub::Bytes out;
};

XzEncoder::XzEncoder() : state_(new State) {
  state_->strm.allocator = &kLzmaAllocator;
  if (lzma_easy_encoder(&state_->strm, kXzPreset, LZMA_CHECK_CRC64) != LZMA_OK) {
    delete state_;
    throw std::bad_alloc();
  }
}

XzEncoder::~XzEncoder() {
  lzma_end(&state_->strm);
  delete state_;
}

zub::Result<void> XzEncoder::code(zub::ByteView in, bool last) {
  lzma_stream& strm = state_->strm;
  zub::Bytes& out = state_->out;
  strm.next_in = in.data();
  strm.avail_in = in.size();
  for (;;) {
    if (strm.avail_out == 0) {
      // the bound of what has come in so far, doubled as more comes
      const std::size_t done = strm.total_out;
      const std::size_t want = std::max<std::size_t>(
          {2 * out.size(), lzma_stream_buffer_bound(strm.total_in + strm.avail_in), 4096});
      out.resize(want);
      strm.next_out = out.data() + done;
      strm.avail_out = out.size() - done;
    }
    const lzma_ret ret = lzma_code(&strm, last ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) return zub::ok();
    if (ret != LZMA_OK) return lzma_error(ret);
    if (!last && strm.avail_in == 0) return zub::ok();
  }
}

zub::Result<void> XzEncoder::feed(zub::ByteView more) { return code(more, false); }

zub::Result<zub::Bytes> XzEncoder::finish(zub::ByteView rest) {
  ZUB_TRY(code(rest, true));
  zub::Bytes out = std::move(state_->out);
  out.resize(state_->strm.total_out);
  return out;
}

std::span<const CodecInfo> codecs() { return kCodecs; }

zub::Error invalid(std::string_view message) { return zub::Error::invalid_data(std::string(message)); }
zub::Error unsupported(std::string_view message) { return zub::Error::unsupported(std::string(message)); }

zub::Result<zub::Bytes> compress_zstd(zub::ByteView data, int level) {
  // an uninitialised scratch buffer: zero-filling the bound of a 32 MiB block
  // costs more than compressing it at level 3; the result is copied to size
  const std::size_t bound = ZSTD_compressBound(data.size());
  const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[bound]);
  const std::size_t n = ZSTD_compress(scratch.get(), bound, data.data(), data.size(), level);
  if (ZSTD_isError(n)) return invalid(ZSTD_getErrorName(n));
  return zub::Bytes(scratch.get(), scratch.get() + n);
}

zub::Result<zub::Bytes> compress(std::uint8_t codec, zub::ByteView data) {
  switch (codec) {
    case kStore: return zub::Bytes(data.begin(), data.end());
    case kZstd: return compress_zstd(data, kZstdLevel);
    case kLzma2: return xz_compress(data);
    case kCm: return engine::compress(data);
    default: return invalid("unknown codec in archive");
  }
}

zub::Result<zub::Bytes> zstd_frame(zub::ByteView stored, std::uint64_t raw_length) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  const std::uint64_t limit = raw_length + 1;
  // A frame that announces a size within the limit gets it at once (the
  // announcement is only a hint: the limit still holds whatever comes out).
  const unsigned long long announced = ZSTD_getFrameContentSize(stored.data(), stored.size());
  const bool hinted = announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR &&
                      announced > 0 && announced <= raw_length;
  zub::Bytes out(hinted ? static_cast<std::size_t>(announced) : first_capacity(stored.size(), limit));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  bool ended = false;
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const std::size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    produced = o.pos;
    if (ZSTD_isError(ret)) return invalid(ZSTD_getErrorName(ret));
    if (ret == 0) {  // the first frame is complete: stop there
      ended = true;
      break;
    }
    if (o.pos == o.size) {
      if (!grow(out, limit)) break;  // more than raw_length came out
      continue;
    }
    // Room was left and the input is used up: the frame is cut short.
    if (in.pos == in.size) {
      return zub::Error::unexpected_eof(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
  }
  out.resize(produced);
  if (ended && produced <= raw_length && in.pos < in.size) return invalid("unexpected bytes after the zstd frame");
  return out;
}

zub::Result<zub::Bytes> decompress(std::uint8_t codec, zub::ByteView stored, std::uint64_t raw_length) {
  zub::Bytes out;
  switch (codec) {
    case kStore: out.assign(stored.begin(), stored.end()); break;
    case kZstd: out = ZUB_TRY(zstd_frame(stored, raw_length)); break;
    case kLzma2: out = ZUB_TRY(xz_decompress(stored, raw_length)); break;
    case kCm: out = ZUB_TRY(engine::decompress(stored, raw_length)); break;
    default: return invalid("unknown codec in archive");
  }
  if (out.size() != raw_length) return invalid("block decoded to the wrong size");
  return out;
}

}  // namespace codec
