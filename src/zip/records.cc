/*
 * Builds the raw byte records of a ZIP archive: local headers, their extra fields, central headers
 * and the closing directory tail, each appended little-endian through put_le. Time helpers turn
 * Unix seconds into the DOS date and time and into the NTFS 100 ns count that the headers and
 * extra fields carry. The writer emits a local header with zero CRC and sizes, patches them later,
 * and keeps one Central per entry. directory_tail then turns those Centrals into the central
 * directory and end records in one pass.
 */
#include "zip/records.h"

#include <algorithm>
#include <limits>

namespace zip {

namespace {

using zub::put_le;

// 1980-01-01 00:00:00 and 2107-12-31 23:59:58 UTC: the span of a DOS time.
constexpr std::int64_t kDosFirst = 315532800;
// The upper bound is the last even second whose year still fits the 7 bits left for the year in
// the 16-bit date, since 2107 - 1980 = 127.
constexpr std::int64_t kDosLast = 4354819198;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kNtfsEpochShift = 11644473600;

constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 0x032D;
constexpr std::uint16_t kMadeByDos = 0x002D;

// Proleptic Gregorian year, month 1..12 and day 1..31 as returned by civil_from_days.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days).
Civil civil_from_days(std::int64_t z) {
  // Worked example: z = 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so m = 1, d
  // = 1 and the year is 1969 + 1 = 1970. The shifted year starts in March (mp 0 maps to month 3),
  // which is why January and February add one to the year on return.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Unix attributes, and the Unix "made by" value, go out whenever a mode was given and for every
// link even without one, so link type bits always reach the reader.
bool carries_unix_attributes(const Central& e) { return e.has_mode || e.kind == kSymlink; }

std::uint32_t external_attributes(const Central& e) {
  std::uint32_t upper = 0;
  if (carries_unix_attributes(e)) {
    // A link without a mode falls back to 0755; bits above 0777 in a given mode are masked off.
    const std::uint32_t mode = e.has_mode ? (e.mode & 0777) : 0755;
    const std::uint32_t type = e.kind == kFolder ? 0040000 : e.kind == kSymlink ? 0120000 : 0100000;
    upper = mode | type;
  }
  // Example: a file with mode 0644 gives (0100644 << 16) = 0x81A40000; a folder without a mode
  // gives only 0x10, the DOS directory bit in the low word.
  return (upper << 16) | (e.kind == kFolder ? 0x10u : 0u);
}

// A value of exactly 0xFFFFFFFF also saturates, matching the >= kMax32 test in append_central, so
// a marker and a ZIP64 record value always go together.
std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

DosTime dos_time(std::int64_t seconds) {
  // Out-of-range times are clamped, not rejected, so every entry gets a valid DOS stamp; t is then
  // never negative, which keeps the division and modulo on whole days.
  const std::int64_t t = std::clamp(seconds, kDosFirst, kDosLast);
  const std::int64_t days = t / 86400;
  const auto s = static_cast<unsigned>(t % 86400);
  const Civil c = civil_from_days(days);
  DosTime out;
  // Hours fill bits 11-15, minutes bits 5-10 and halved seconds bits 0-4, so odd seconds round
  // down. Example: 80000 seconds into a day is 22:13:20, giving 22*2048 + 13*32 + 10 = 45482.
  out.time = static_cast<std::uint16_t>((s / 3600) * 2048 + ((s % 3600) / 60) * 32 + (s % 60) / 2);
  // Years since 1980 fill bits 9-15, month bits 5-8 and day bits 0-4. At kDosFirst, days is 3652,
  // the civil date is 1980-01-01 and the field is 0*512 + 1*32 + 1 = 33.
  out.date = static_cast<std::uint16_t>((c.year - 1980) * 512 + c.month * 32 + c.day);
  return out;
}

std::optional<std::uint64_t> ntfs_time(std::int64_t seconds, std::uint32_t nanos) {
  // Times before 1601 have no NTFS value; this check also keeps the unsigned sum below from
  // wrapping to a huge count.
  if (seconds < -kNtfsEpochShift) return std::nullopt;
  // For negative seconds the cast wraps, but adding the shift wraps back, so the unsigned sum is
  // the true number of seconds since 1601; at seconds 0 it is 11644473600.
  const std::uint64_t since_1601 = static_cast<std::uint64_t>(seconds) + static_cast<std::uint64_t>(kNtfsEpochShift);
  std::uint64_t units = 0;
  // An overflowing 100 ns count yields nothing instead of a wrapped value; precision below 100 ns
  // in nanos is truncated.
  if (__builtin_mul_overflow(since_1601, std::uint64_t{10'000'000}, &units)) return std::nullopt;
  if (__builtin_add_overflow(units, std::uint64_t{nanos / 100}, &units)) return std::nullopt;
  return units;
}

void time_fields(zub::Bytes& extra, std::int64_t seconds, std::uint32_t nanos) {
  // The extended timestamp holds a signed 32-bit value, so it is skipped outside that range while
  // the NTFS record may still be written.
  if (seconds >= std::numeric_limits<std::int32_t>::min() && seconds <= std::numeric_limits<std::int32_t>::max()) {
    put_le<std::uint16_t>(extra, 0x5455);
    put_le<std::uint16_t>(extra, 5);
    extra.push_back(1);
    put_le<std::int32_t>(extra, static_cast<std::int32_t>(seconds));
  }
  if (const auto ntfs = ntfs_time(seconds, nanos)) {
    put_le<std::uint16_t>(extra, 0x000A);
    // 32 = 4 reserved bytes, a 2-byte tag, a 2-byte size and three 8-byte times.
    put_le<std::uint16_t>(extra, 32);
    put_le<std::uint32_t>(extra, 0);
    put_le<std::uint16_t>(extra, 1);
    put_le<std::uint16_t>(extra, 24);
    // All three times get the same value because only one timestamp per entry is known.
    for (int i = 0; i < 3; ++i) put_le<std::uint64_t>(extra, *ntfs);
  }
}

zub::Bytes local_extra(bool zip64, std::int64_t seconds, std::uint32_t nanos) {
  zub::Bytes extra;
  // The ZIP64 record must come first: ZipWriter::complete patches its two sizes at header + 30 +
  // name length + 4, skipping only its tag and length.
  if (zip64) {
    put_le<std::uint16_t>(extra, 0x0001);
    put_le<std::uint16_t>(extra, 16);
    put_le<std::uint64_t>(extra, 0);
    put_le<std::uint64_t>(extra, 0);
  }
  // The extra field is at most 20 + 9 + 36 = 65 bytes, so the 16-bit length cast in local_header
  // cannot truncate it.
  time_fields(extra, seconds, nanos);
  return extra;
}

zub::Bytes local_header(std::string_view name, std::uint16_t method, bool zip64, std::int64_t seconds,
                        zub::ByteView extra) {
  zub::Bytes out;
  out.reserve(kLocalHeaderSize + name.size() + extra.size());
  const DosTime dos = dos_time(seconds);
  // 0xFFFFFFFF tells readers to take the sizes from the ZIP64 record; ZipWriter::complete later
  // overwrites the CRC at offset 14 and, without ZIP64, the sizes at offset 18.
  const std::uint32_t size = zip64 ? 0xFFFFFFFFu : 0;
  put_le<std::uint32_t>(out, kLocalSignature);
  put_le<std::uint16_t>(out, zip64 ? kVersionZip64 : kVersionPlain);
  put_le<std::uint16_t>(out, kFlagUtf8);
  put_le<std::uint16_t>(out, method);
  put_le<std::uint16_t>(out, dos.time);
  put_le<std::uint16_t>(out, dos.date);
  put_le<std::uint32_t>(out, 0);
  put_le<std::uint32_t>(out, size);
  put_le<std::uint32_t>(out, size);
  // The name length is cast to 16 bits unchecked; ZipWriter::write_header rejects longer names
  // before calling this.
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()));
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(extra.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void append_central(zub::Bytes& out, const Central& e) {
  zub::Bytes extra;
  zub::Bytes zip64;
  // Only values that overflow 32 bits get an entry, in the fixed order uncompressed, compressed,
  // offset; a reader pairs them with the 0xFFFFFFFF markers clamp32 writes below.
  for (const std::uint64_t v : {e.uncompressed, e.compressed, e.header_offset}) {
    if (v >= kMax32) put_le<std::uint64_t>(zip64, v);
  }
  if (!zip64.empty()) {
    put_le<std::uint16_t>(extra, 0x0001);
    put_le<std::uint16_t>(extra, static_cast<std::uint16_t>(zip64.size()));
    extra.insert(extra.end(), zip64.begin(), zip64.end());
  }
  time_fields(extra, e.seconds, e.nanos);

  const DosTime dos = dos_time(e.seconds);
  put_le<std::uint32_t>(out, kCentralSignature);
  put_le<std::uint16_t>(out, carries_unix_attributes(e) ? kMadeByUnix : kMadeByDos);
  // An entry whose local header used ZIP64 but whose sizes turned out small still gets version 20
  // here, since only the central ZIP64 record counts.
  put_le<std::uint16_t>(out, zip64.empty() ? kVersionPlain : kVersionZip64);
  put_le<std::uint16_t>(out, kFlagUtf8);
  put_le<std::uint16_t>(out, e.method);
  put_le<std::uint16_t>(out, dos.time);
  put_le<std::uint16_t>(out, dos.date);
  put_le<std::uint32_t>(out, e.crc);
  put_le<std::uint32_t>(out, clamp32(e.compressed));
  put_le<std::uint32_t>(out, clamp32(e.uncompressed));
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(e.name.size()));
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(extra.size()));
  put_le<std::uint16_t>(out, 0);  // comment
  put_le<std::uint16_t>(out, 0);  // disk
  put_le<std::uint16_t>(out, 0);  // internal attributes
  put_le<std::uint32_t>(out, external_attributes(e));
  put_le<std::uint32_t>(out, clamp32(e.header_offset));
  out.insert(out.end(), e.name.begin(), e.name.end());
  out.insert(out.end(), extra.begin(), extra.end());
}

zub::Bytes directory_tail(std::span<const Central> entries, std::uint64_t offset) {
  zub::Bytes out;
  for (const Central& e : entries) append_central(out, e);
  const std::uint64_t size = out.size();
  const std::uint64_t count = entries.size();
  // The ZIP64 end record and locator are added when any end-record field would saturate.
  if (offset >= kMax32 || count >= kMaxCount16 || size >= kMax32) {
    put_le<std::uint32_t>(out, kZip64EndSignature);
    // The size field excludes the 4-byte signature and itself, so it holds 56 - 12 = 44.
    put_le<std::uint64_t>(out, kZip64EndSize - 12);
    put_le<std::uint16_t>(out, kVersionZip64);
    put_le<std::uint16_t>(out, kVersionZip64);
    put_le<std::uint32_t>(out, 0);
    put_le<std::uint32_t>(out, 0);
    put_le<std::uint64_t>(out, count);
    put_le<std::uint64_t>(out, count);
    put_le<std::uint64_t>(out, size);
    put_le<std::uint64_t>(out, offset);

    put_le<std::uint32_t>(out, kZip64LocatorSignature);
    put_le<std::uint32_t>(out, 0);
    // The ZIP64 end record starts right after the central headers, at offset + size, because it is
    // the next thing appended to out.
    put_le<std::uint64_t>(out, offset + size);
    put_le<std::uint32_t>(out, 1);
  }
  // The count saturates at 0xFFFF, the ZIP64 record then holding the true count. With no entries
  // and offset below 0xFFFFFFFF, the tail is only this 22-byte record with zero counts and size.
  const auto count16 = static_cast<std::uint16_t>(count >= kMaxCount16 ? kMaxCount16 : count);
  put_le<std::uint32_t>(out, kEndSignature);
  put_le<std::uint16_t>(out, 0);
  put_le<std::uint16_t>(out, 0);
  put_le<std::uint16_t>(out, count16);
  put_le<std::uint16_t>(out, count16);
  put_le<std::uint32_t>(out, clamp32(size));
  put_le<std::uint32_t>(out, clamp32(offset));
  put_le<std::uint16_t>(out, 0);
  return out;
}

// Example: "docs//" and "docs" both become "docs/"; an empty name or "/" becomes "/".
std::string folder_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string out(name);
  out.push_back('/');
  return out;
}

}  // namespace zip
