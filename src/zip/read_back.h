// Reading a written ZIP back the way an unzip tool does, and comparing what
// was read with what was exported.
//
// The layout read is the one of zip/records.h: the end record is searched in
// the last 65,557 bytes, the ZIP64 end record is found through its locator
// when a count, size or offset asks for it, then every central header leads
// to its local header and data, which is decompressed, hashed with BLAKE3 and
// checked against the CRC-32 and size of its central header. Nothing read
// from the file is trusted: every length is checked against the file or the
// central directory before use, and memory never exceeds the central
// directory (itself no larger than the file) plus fixed buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/blake3.h"
#include "util/error.h"
#include "util/platform.h"
#include "zip/records.h"

namespace zip {

// One entry as read back, in central-directory order.
struct ReadEntry {
  std::string name;
  bool has_mode = false;   // made on Unix (host byte 3)
  std::uint32_t mode = 0;  // the Unix mode with 0o7777, when has_mode
  std::uint64_t size = 0;  // content bytes read
  zub::blake3::Digest digest{};
  std::uint8_t kind = kFile;
};

// Reads every entry of the ZIP in `file` (only reading at positions; the
// caller closes it). Errors are of kind invalid data with the fixed messages
// of the read-back, the decoder's "corrupt deflate stream" (invalid input) and
// "incomplete deflate stream" (unexpected end of file), or the system's.
zub::Result<std::vector<ReadEntry>> read_entries(const zub::platform::File& file);

// What one exported entry must read back as.
struct Expected {
  std::string archive_name;  // named in the failure message
  std::string zip_name;
  std::uint8_t kind = kFile;
  zub::blake3::Digest digest{};
};

// A folder: its ZIP name (folder_name), kind 1, the digest of empty input.
Expected expected_folder(std::string_view name);
// A symbolic link: kind 2, the digest of the target's bytes.
Expected expected_symlink(std::string_view name, std::string_view target);
// A regular file or hard-link copy: kind 0 and the digest the archive records.
Expected expected_file(std::string_view name, const zub::blake3::Digest& digest);

// Pairs the entries in order: "ZIP verification: wrong number of entries",
// or "ZIP verification failed for {}" with the archive name of the first
// pair whose name, kind or digest differ.
zub::Result<void> compare(std::span<const Expected> exported, std::span<const ReadEntry> read);

// Opens `path` again for reading only, reads it back, closes it and compares.
zub::Result<void> verify_file(const std::string& path, std::span<const Expected> exported);

}  // namespace zip
