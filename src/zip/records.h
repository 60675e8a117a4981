// The bytes of the ZIP files that `zub zip` writes and reads back.
//
// All integers little-endian. A ZIP is, in order: for each entry its local
// header and data; the central directory (one header per entry, same order);
// the ZIP64 end record and locator when needed; the end record. No comments,
// no data descriptors, no encryption, no spanning.
//
// Local header (30 bytes, then name and extra field):
//   0 signature 50 4B 03 04   4 version needed (45 ZIP64, else 20)
//   6 flags 0x0800 (UTF-8 name)   8 method (0 stored, 8 deflated)
//   10 DOS time   12 DOS date   14 CRC-32 (patched after the data)
//   18 compressed size, 22 uncompressed size (patched; 0xFFFFFFFF for ZIP64)
//   26 name length   28 extra length
// Local extra field, in this order:
//   ZIP64 0x0001 len 16: u64 uncompressed, u64 compressed (patched), ZIP64 only
//   extended timestamp 0x5455 len 5: flags 1, i32 seconds, when they fit i32
//   NTFS 0x000A len 32: u32 0, u16 tag 1, u16 len 24, mtime, atime, ctime (all
//     the same u64 in 100 ns since 1601), when that value can be computed
// Central header (46 bytes, then name and extra field):
//   0 signature 50 4B 01 02   4 version made by (0x032D with Unix attributes,
//   else 0x002D)   6 version needed (45 with a ZIP64 record, else 20)
//   8 flags 0x0800   10 method   12 DOS time   14 DOS date   16 CRC-32
//   20 compressed, 24 uncompressed (0xFFFFFFFF from that value up)
//   28 name length   30 extra length   32 comment length 0   34 disk 0
//   36 internal attributes 0   38 external attributes
//   42 local header offset (0xFFFFFFFF from that value up)
// Central extra field: a ZIP64 record with one u64 for each of uncompressed,
// compressed, offset that is 0xFFFFFFFF or more (in that order, only those),
// then the same time records as the local header.
// External attributes: with a mode or for a symbolic link, the upper 16 bits
// are the mode (0o755 for a link without one) with the type bits 0o100000
// file, 0o040000 folder, 0o120000 link; the lower 16 bits are 0x10 for a
// folder.
// ZIP64 end record (56 bytes): 50 4B 06 06, u64 44, u16 45, u16 45, u32 0,
// u32 0, u64 count, u64 count, u64 directory size, u64 directory offset.
// ZIP64 locator (20 bytes): 50 4B 06 07, u32 0, u64 offset of the ZIP64 end
// record, u32 1. Both come when the directory offset or size is 0xFFFFFFFF or
// more, or the count 0xFFFF or more.
// End record (22 bytes): 50 4B 05 06, u16 0, u16 0, u16 count, u16 count
// (0xFFFF from there up), u32 directory size, u32 directory offset (0xFFFFFFFF
// from there up), u16 comment length 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034B50;
inline constexpr std::uint32_t kCentralSignature = 0x02014B50;
inline constexpr std::uint32_t kEndSignature = 0x06054B50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Content longer than this is written as ZIP64, decided before the data: it
// leaves room for deflate to grow the data without passing 4 GiB.
inline constexpr std::uint64_t kZip64Threshold = 0xEFFFFFFF;
// Values from here up are kept in ZIP64 records.
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
inline constexpr std::uint64_t kMaxCount16 = 0xFFFF;
inline constexpr std::size_t kMaxNameLength = 0xFFFF;

// Entry kinds as the ZIP knows them.
inline constexpr std::uint8_t kFile = 0, kFolder = 1, kSymlink = 2;

// What the central directory needs of one written entry.
struct Central {
  std::string name;  // exactly as in the local header
  bool has_mode = false;
  std::uint32_t mode = 0;  // masked with 0o777
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t header_offset = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = kStored;
  std::uint8_t kind = kFile;
};

// DOS time and date of Unix seconds, in UTC, clamped to 1980-01-01 00:00:00
// .. 2107-12-31 23:59:58.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosTime dos_time(std::int64_t seconds);

// 100 ns units since 1601-01-01 UTC, or nothing when the seconds lie before
// 1601 or the value does not fit 64 bits.
std::optional<std::uint64_t> ntfs_time(std::int64_t seconds, std::uint32_t nanos);

// Appends the extended timestamp record and the NTFS record to `extra`, each
// only when the time fits it.
void time_fields(zub::Bytes& extra, std::int64_t seconds, std::uint32_t nanos);

// A local extra field: the ZIP64 record with zero sizes when `zip64`, then the
// time records.
zub::Bytes local_extra(bool zip64, std::int64_t seconds, std::uint32_t nanos);

// A local header with CRC-32 and sizes still to be patched (0, or 0xFFFFFFFF
// for ZIP64), followed by the name and `extra`. The name must fit 16 bits.
zub::Bytes local_header(std::string_view name, std::uint16_t method, bool zip64,
                        std::int64_t seconds, zub::ByteView extra);

// Appends one central header with its name and extra field.
void append_central(zub::Bytes& out, const Central& entry);

// Everything after the last entry's data: the central directory, the ZIP64
// records when needed and the end record. `offset` is where it begins.
zub::Bytes directory_tail(std::span<const Central> entries, std::uint64_t offset);

// The ZIP name of an archive folder: trailing "/" removed, one "/" appended.
std::string folder_name(std::string_view name);

}  // namespace zip
