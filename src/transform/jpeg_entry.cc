#include "transform/jpeg_entry.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"
#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/structs/decode_jobs.h"
#include "ostrel/structs/ostrel_file_reader.h"
#include "ostrel/structs/ostrel_header.h"
#include "ostrel/structs/ostrel_stream_encoder.h"
#include "transform/detect.h"
#include "transform/limited_vec.h"
#include "util/bytes.h"

namespace transform {
namespace {

constexpr bool kJpegCodecLinked = true;

// Outputs up to this length are reserved whole before the decoder writes them.
constexpr std::uint64_t kReservedOutput = 64u << 20;
// Small buffers a decode holds besides the ones counted: the block being routed,
// the decoder's read buffer, tables.
constexpr std::uint64_t kSlack = 1u << 20;

// The capped output buffer as the JPEG component's byte sink.
class LimitedSink final : public ostrel::ByteSink {
 public:
  explicit LimitedSink(LimitedVec& out) : out_(out) {}
  ostrel::Result<void> write_all(zub::ByteView bytes) override {
    auto r = out_.write_all(bytes);
    if (!r.ok()) return error_for(r.error());
    return ostrel::ok();
  }

 private:
  // The component's failure kind that matches the cause: output past the
  // entry's length is a stream that does not fit its entry, not an OS error.
  static ostrel::OstrelError error_for(const zub::Error& cause,
                                       const ostrel::SourceLocation& at = ostrel::SourceLocation::current()) {
    if (cause.kind() == zub::ErrorKind::InvalidData)
      return ostrel::err_exit_code(ostrel::ExitCode::StreamInconsistent, cause.display(), at);
    return ostrel::from_error(cause, at);
  }

  LimitedVec& out_;
};

zub::Error damaged() { return zub::Error::invalid_data("JPEG reconstruction failed: damaged Ostrel header"); }

std::uint32_t le32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Inflates `in` as one zlib stream; false on an inflate error or past `limit` bytes.
bool inflate_limited(zub::ByteView in, std::uint64_t limit, zub::Bytes& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::uint8_t buffer[32768];
  bool good = true;
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buffer - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      good = false;
      break;
    }
    if (out.size() + got > limit) {
      good = false;
      break;
    }
    out.insert(out.end(), buffer, buffer + got);
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || (got == 0 && z.avail_in == 0)) break;
  }
  inflateEnd(&z);
  return good;
}

}  // namespace

bool detect_jpeg(zub::ByteView data) { return kJpegCodecLinked && has_jpeg_signature(data); }

std::optional<zub::Bytes> encode_jpeg(zub::ByteView data) {
  LimitedVec out(data.size());
  LimitedSink sink(out);
  const ostrel::OstrelFeatures features;
  if (!ostrel::encode_ostrel_stream(data, features, sink).ok()) return std::nullopt;
  return out.take();
}

zub::Result<void> check_ostrel_header(zub::ByteView stored, std::uint64_t original_length) {
  if (stored.size() < 28) return damaged();
  const std::uint64_t c = le32(stored.data() + 24);
  if (28 + c > stored.size()) return damaged();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = original_length > (max - 65536) / 2 ? max : 2 * original_length + 65536;
  zub::Bytes h;
  if (!inflate_limited(stored.subspan(28, c), limit, h)) return damaged();
  if (h.size() < 3 || std::memcmp(h.data(), "HDR", 3) != 0) return damaged();
  std::size_t pos = 3;
  // Skips `n` bytes, or fails when they run past the end.
  auto skip = [&](std::uint64_t n) {
    if (n > h.size() - pos) return false;
    pos += n;
    return true;
  };
  auto length = [&](std::uint64_t& n) {
    if (h.size() - pos < 4) return false;
    n = le32(h.data() + pos);
    pos += 4;
    return true;
  };
  std::uint64_t n = 0;
  if (!length(n) || !skip(n)) return damaged();
  while (h.size() - pos >= 3) {
    const std::uint8_t* tag = h.data() + pos;
    pos += 3;
    if (std::memcmp(tag, "P0D", 3) == 0) {
      if (!skip(1)) return damaged();
    } else if (tag[0] == 'H' && tag[1] == 'H') {
      if (!skip(16 * std::uint64_t{tag[2]})) return damaged();
    } else if (std::memcmp(tag, "CRS", 3) == 0) {
      if (!length(n) || !skip(4 * n)) return damaged();
    } else if (std::memcmp(tag, "FRS", 3) == 0 || std::memcmp(tag, "GRB", 3) == 0) {
      if (!length(n) || !skip(n)) return damaged();
    } else if (std::memcmp(tag, "EEE", 3) == 0) {
      if (!skip(28)) return damaged();
    } else {
      return damaged();
    }
  }
  return {};
}

std::uint64_t jpeg_decode_memory(zub::ByteView stored, std::uint64_t original_length) {
  // the stored form and the rebuilt file are held whole either way
  const std::uint64_t whole = stored.size() + original_length;
  if (stored.size() < ostrel::kFixedHeaderSize || original_length > kReservedOutput) return whole;
  const std::uint64_t c = le32(stored.data() + 24);
  if (ostrel::kFixedHeaderSize + c > stored.size()) return whole;
  const ostrel::OstrelFeatures features;
  ostrel::OstrelHeader header;
  header.original_size = static_cast<std::uint32_t>(original_length);
  // a header that does not parse fails the decoder before it allocates more
  if (!header.read_compressed_ostrel_header(stored.subspan(ostrel::kFixedHeaderSize, c), features).ok()) return whole;
  const ostrel::JpegHeader& jh = header.jpeg_header;
  // Besides the caller's stored form: its blocks on their way to the decode job
  // (up to a copy of it), the rebuilt file and the pieces it is joined from (the
  // scans and the file's own header and tail bytes), those bytes again in the
  // reader's header and in the header sections while they are inflated.
  const ostrel::ReconstructionInfo& info = header.reconstruction;
  const std::uint64_t raw = info.header_bytes.size() + info.trailing_bytes.size();
  const std::uint64_t held = 2 * stored.size() + 2 * original_length + 3 * raw + kSlack;
  const std::uint64_t jobs =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(features.max_threads, header.thread_handoffs.size()));
  if (ostrel::streams_by_mcu_row(jh)) return held + jobs * ostrel::streaming_job_memory(jh);
  if (jh.is_progressive() && header.thread_handoffs.size() == 1) {
    const std::optional<ostrel::ScanPlan> plan =
        ostrel::plan_scans(info.header_bytes, header.header_read_pos, jh, features);
    if (plan && ostrel::streams_progressive(jh, info, header.thread_handoffs, plan->headers.size())) {
      // every scan's writer at once: its header state and its bytes, which may
      // grow to twice the file's scans (all but its header and tail) while written
      const std::uint64_t scans = plan->headers.size();
      return held + (original_length - std::min(raw, original_length)) +
             scans * (sizeof(ostrel::JpegHeader) + ostrel::kScanReserve) +
             ostrel::streaming_job_memory(jh);
    }
  }
  std::uint64_t blocks = 0, largest = 0;
  for (std::uint32_t i = 0; i < jh.component_count && i < 4; ++i) {
    blocks += jh.components[i].padded_block_count;
    largest = std::max<std::uint64_t>(largest, jh.components[i].padded_block_count);
  }
  // every coefficient block of the frame, and the models; a progressive frame
  // of several partitions is merged into a copy one component at a time
  if (jh.is_progressive() && header.thread_handoffs.size() > 1) blocks += largest;
  return held + blocks * sizeof(ostrel::AlignedBlock) + jobs * ostrel::streaming_job_memory(jh);
}

zub::Result<zub::Bytes> decode_jpeg(zub::ByteView stored, std::uint64_t original_length) {
  ZUB_TRY(check_ostrel_header(stored, original_length));
  LimitedVec out(original_length);
  // the rebuilt file is joined from pieces: reserved whole, it never grows by copying
  if (original_length <= kReservedOutput) out.bytes.reserve(original_length);
  LimitedSink sink(out);
  const ostrel::OstrelFeatures features;
  ostrel::OstrelFileReader reader(features);
  auto fail = [](ostrel::OstrelError e) {
    e.add_context(ostrel::SourceLocation::current());
    return zub::Error::invalid_data("JPEG reconstruction failed: " + e.display());
  };
  auto first = reader.process_buffer(stored, false, sink);
  if (!first.ok()) return fail(std::move(first).take_error());
  // The reader finishes within three calls once the input is complete.
  for (int call = 0; call < 8; ++call) {
    auto done = reader.process_buffer({}, true, sink);
    if (!done.ok()) return fail(std::move(done).take_error());
    if (done.value()) return out.take();
  }
  return zub::Error::invalid_data("JPEG reconstruction failed: the stream reader did not finish");
}

}  // namespace transform
