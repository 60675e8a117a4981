/*
 * Opens an archive file read-only and checks its size, header and format version, then decodes the
 * index state whose footer ends at the end of the file. When that decoding fails, it falls back to
 * the latest earlier state that reads completely and keeps a warning that says why, printing it
 * only on request. The open file then moves into a mutex-guarded holder, so `read_at` can serve
 * block reads from any thread while all other fields stay read-only. `snapshot_index` maps
 * snapshot numbers, counted from 1, to positions in the index.
 */
#include "archive/archive.h"

#include <fcntl.h>

#include <cstdio>

#include <fmt/format.h>

#include "archive/layout.h"
#include "codec/codec.h"

namespace pack {

zub::Result<Archive> Archive::open(const std::string& path, bool print_warning) {
  zub::platform::File file = ZUB_TRY(zub::platform::File::open(path, O_RDONLY | O_CLOEXEC));
  const struct stat st = ZUB_TRY(file.stat());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Files shorter than kMinArchiveSize are refused before anything is read, with the same message
  // as a bad header.
  if (size < kMinArchiveSize) return codec::invalid("not an zub archive");
  zub::Bytes first(kHeaderSize);
  ZUB_TRY(file.read_exact_at(first, 0));
  const auto header = decode_header(first);
  if (!header) return codec::invalid("not an zub archive");
  if (header->version < kOldestFormatVersion || header->version > kFormatVersion)
    return codec::unsupported(fmt::format("this archive uses zub format v{}, and this zub reads v{} to v{} "
                                          "(made by a newer zub?)",
                                          header->version, kOldestFormatVersion, kFormatVersion));

  Archive a;
  a.version_ = header->version;
  a.size_ = size;
  auto newest = read_index_at(file, size, header->version);
  if (newest.ok()) {
    a.state_ = std::move(newest).value();
    a.end_ = size;
  } else {
    auto earlier = find_earlier_footer(file, size, header->version);
    // When no earlier state reads either, the caller gets the newest state's own error, not a
    // recovery error.
    if (!earlier) return std::move(newest).take_error();
    // If the footer and segment at the file's end still read, the fault lies deeper in the chain;
    // otherwise the tail is leftover bytes, counted as size minus the recovered end.
    if (read_segment(file, size, header->version).ok()) {
      a.warning_ = fmt::format(
          "warning: the newest index is intact but builds on a damaged one ({}); using the last state that reads "
          "completely\n",
          newest.error().message());
    } else {
      a.warning_ = fmt::format(
          "warning: ignoring {} bytes left by an interrupted update; using the last complete state\n",
          size - earlier->second);
    }
    if (print_warning) {
      std::fputs(a.warning_.c_str(), stderr);
      std::fflush(stderr);
    }
    a.state_ = std::move(earlier->first);
    a.end_ = earlier->second;
  }
  // The file and mutex sit behind a pointer, so the mutex keeps its address when the Archive is
  // moved into the Result.
  a.locked_ = std::make_unique<Locked>();
  a.locked_->file = std::move(file);
  return a;
}

zub::Result<void> Archive::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  std::lock_guard<std::mutex> lock(locked_->mutex);
  return locked_->file.read_exact_at(buf, offset);
}

zub::Result<std::size_t> Archive::snapshot_index(std::optional<std::uint64_t> snapshot) const {
  const std::size_t count = state_.index.snapshots.size();
  // No number selects the newest snapshot, the last position.
  if (!snapshot) return count - 1;
  if (*snapshot == 0 || *snapshot > count)
    return zub::Error::invalid_input(
        fmt::format("snapshot {} does not exist (the archive has {})", *snapshot, count));
  // Example: with 3 snapshots, number 3 gives position 2, while 0 or 4 is an error.
  return static_cast<std::size_t>(*snapshot - 1);
}

}  // namespace pack
