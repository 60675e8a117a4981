// The ZUCM stream: header, binary arithmetic coder over the model, stored
// fallback and CRC check. Layout in zub_cm_internal.h.
#include "zub_cm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "cm_model.h"
#include "zub_cm_internal.h"

namespace zub_cm {

namespace {

constexpr int kOk = 0;
constexpr int kNotStream = -1;
constexpr int kDamaged = -2;
constexpr int kNoMemory = -3;
constexpr int kTooSmall = -4;
constexpr int kBadArgs = -5;

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

// Payload bytes a decoder may read beyond the end of its input before the
// stream counts as cut short: the width of the flush, although a stream of
// this writer never needs any of them.
constexpr std::uint32_t kReadsPastEnd = 4;

// Reflected polynomial 0xEDB88320 (ISO-HDLC, zlib, PNG).
struct CrcTable {
  std::array<std::uint32_t, 256> v;
};

const CrcTable& crc_table() {
  static CrcTable table;
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      table.v[i] = c;
    }
  });
  return table;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void write_header(std::uint8_t* dst, int version, int mode, int level, std::uint64_t raw_size,
                  std::uint32_t crc) {
  std::memcpy(dst, "ZUCM", 4);
  dst[4] = static_cast<std::uint8_t>(version);
  dst[5] = static_cast<std::uint8_t>(mode);
  dst[6] = static_cast<std::uint8_t>(level);
  dst[7] = 0;
  put_u32(dst + 8, static_cast<std::uint32_t>(raw_size));
  put_u32(dst + 12, static_cast<std::uint32_t>(raw_size >> 32));
  put_u32(dst + 16, crc);
}

struct Header {
  int version;
  int mode;
  int level;
  std::uint64_t raw_size;
  std::uint32_t crc;
};

// The checks of code -1; byte 7 is not looked at.
bool read_header(const std::uint8_t* src, std::uint64_t src_len, Header& h) {
  if (src_len < kHeaderSize || std::memcmp(src, "ZUCM", 4) != 0) return false;
  h.version = src[4];
  h.mode = src[5];
  h.level = src[6];
  if (h.version < 1 || h.version > 3 || h.mode > 1 || h.level < 1 || h.level > 9) return false;
  h.raw_size = std::uint64_t{get_u32(src + 8)} | (std::uint64_t{get_u32(src + 12)} << 32);
  h.crc = get_u32(src + 16);
  return true;
}

inline std::uint32_t split(std::uint32_t low, std::uint32_t high, std::int32_t pr) {
  return low + static_cast<std::uint32_t>((std::uint64_t{high - low} * static_cast<std::uint32_t>(pr)) >> 12);
}

// Codes src into out[0, limit). Returns the payload length with the flush, or
// 0 when the payload would not fit (it is then never shorter than 4 bytes).
std::uint64_t encode(Model& model, const std::uint8_t* src, std::uint64_t len, std::uint8_t* out,
                     std::uint64_t limit) {
  std::uint32_t low = 0;
  std::uint32_t high = 0xFFFFFFFFu;
  std::uint64_t n = 0;
  bool overflow = false;
  for (std::uint64_t i = 0; i < len; ++i) {
    const std::uint32_t c = src[i];
    for (int b = 7; b >= 0; --b) {
      const int y = static_cast<int>((c >> b) & 1);
      const std::uint32_t mid = split(low, high, model.pr());
      if (y) {
        high = mid;
      } else {
        low = mid + 1;
      }
      while (((low ^ high) & 0xFF000000u) == 0) {
        if (n < limit) {
          out[n++] = static_cast<std::uint8_t>(high >> 24);
        } else {
          overflow = true;
        }
        low <<= 8;
        high = (high << 8) | 255;
      }
      model.update(y);
    }
    if (overflow) return 0;
  }
  if (limit - n < 4) return 0;
  for (int k = 3; k >= 0; --k) out[n++] = static_cast<std::uint8_t>(low >> (8 * k));
  return n;
}

// Decodes len bytes into dst. False when the coder reads more than
// kReadsPastEnd bytes beyond the payload: a payload of this writer is read
// exactly to its end, so one that runs out is cut short or damaged, and
// decoding it on with zeros would only burn time up to a claimed 4 GiB.
bool decode(Model& model, const std::uint8_t* in, const std::uint8_t* in_end, std::uint8_t* dst,
            std::uint64_t len) {
  std::uint32_t past_end = 0;
  const auto next = [&]() -> std::uint32_t {
    if (in < in_end) return *in++;
    ++past_end;
    return 0;
  };
  std::uint32_t low = 0;
  std::uint32_t high = 0xFFFFFFFFu;
  std::uint32_t x = 0;
  for (int k = 0; k < 4; ++k) x = (x << 8) | next();
  for (std::uint64_t i = 0; i < len; ++i) {
    std::uint32_t c = 0;
    for (int b = 0; b < 8; ++b) {
      const std::uint32_t mid = split(low, high, model.pr());
      int y;
      if (x <= mid) {
        y = 1;
        high = mid;
      } else {
        y = 0;
        low = mid + 1;
      }
      while (((low ^ high) & 0xFF000000u) == 0) {
        low <<= 8;
        high = (high << 8) | 255;
        x = (x << 8) | next();
      }
      model.update(y);
      c = (c << 1) | static_cast<std::uint32_t>(y);
    }
    dst[i] = static_cast<std::uint8_t>(c);
    if (past_end > kReadsPastEnd) return false;
  }
  return true;
}

}  // namespace

std::uint64_t min_coded_payload(std::uint64_t raw_size) {
  return (raw_size + kMaxRawBytesPerPayloadByte - 1) / kMaxRawBytesPerPayloadByte;
}

std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len) {
  const auto& t = crc_table().v;
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint64_t i = 0; i < len; ++i) c = t[(c ^ data[i]) & 255] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

int compress_with_version(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                          std::uint64_t dst_cap, std::uint64_t* dst_len, int level, int version) {
  if (src_len >= k4GiB || (src == nullptr && src_len > 0) || dst == nullptr || dst_len == nullptr ||
      level < 1 || level > 9 || version < 1 || version > 3) {
    return kBadArgs;
  }
  if (dst_cap < kHeaderSize) return kTooSmall;
  const std::uint32_t crc = src_len == 0 ? 0 : crc32(src, src_len);
  if (src_len > 0) {
    std::uint64_t payload = 0;
    try {
      Model model(level, src_len, version);
      const std::uint64_t limit = std::min(dst_cap - kHeaderSize, src_len);
      payload = encode(model, src, src_len, dst + kHeaderSize, limit);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    if (payload != 0) {
      write_header(dst, version, 1, level, src_len, crc);
      *dst_len = kHeaderSize + payload;
      return kOk;
    }
  }
  // Stored: coding did not pay, or there was nothing to code.
  if (dst_cap - kHeaderSize < src_len) return kTooSmall;
  write_header(dst, version, 0, level, src_len, crc);
  if (src_len > 0) std::memcpy(dst + kHeaderSize, src, src_len);
  *dst_len = kHeaderSize + src_len;
  return kOk;
}

}  // namespace zub_cm

extern "C" {

std::uint64_t zub_cm_bound(std::uint64_t n) { return n + zub_cm::kHeaderSize; }

int zub_cm_compress(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                    std::uint64_t dst_cap, std::uint64_t* dst_len, int level) {
  return zub_cm::compress_with_version(src, src_len, dst, dst_cap, dst_len, level,
                                       zub_cm::kStreamVersion);
}

int zub_cm_decompressed_size(const std::uint8_t* src, std::uint64_t src_len, std::uint64_t* size) {
  if (src == nullptr || size == nullptr) return zub_cm::kBadArgs;
  zub_cm::Header h;
  if (!zub_cm::read_header(src, src_len, h)) return zub_cm::kNotStream;
  *size = h.raw_size;
  return zub_cm::kOk;
}

int zub_cm_decompress(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                      std::uint64_t dst_cap, std::uint64_t* dst_len) {
  using namespace zub_cm;
  if (dst_len == nullptr || src == nullptr || (dst == nullptr && dst_cap > 0)) return kBadArgs;
  Header h;
  if (!read_header(src, src_len, h)) return kNotStream;
  // Checked before anything is built or written: the size is the stream's
  // claim, the capacity the caller's.
  if (h.raw_size >= k4GiB || h.raw_size > dst_cap) return kTooSmall;
  const std::uint8_t* payload = src + kHeaderSize;
  const std::uint64_t available = src_len - kHeaderSize;
  if (h.mode == 0) {
    if (available < h.raw_size) return kDamaged;
    if (h.raw_size > 0) std::memcpy(dst, payload, h.raw_size);
  } else {
    // A payload too short to code raw_size bytes at all is refused before
    // the model's memory is reserved.
    if (available < min_coded_payload(h.raw_size)) return kDamaged;
    try {
      Model model(h.level, h.raw_size, h.version);
      if (!decode(model, payload, payload + available, dst, h.raw_size)) return kDamaged;
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }
  const std::uint32_t crc = h.raw_size == 0 ? 0 : crc32(dst, h.raw_size);
  if (crc != h.crc) return kDamaged;
  *dst_len = h.raw_size;
  return kOk;
}

}  // extern "C"
