// An opened archive: the index of its newest complete state and its file.
//
// Opening walks the chain of index segments back from the footer at the end of
// the file, then decodes it forward. When that fails, a backward search finds the
// latest earlier state that reads completely, and that state is opened with one
// warning on standard error. Opening never writes to the file.
//
// The file is behind one lock: block readers on any thread read through
// `read_at`. Everything else of an Archive is read-only after `open`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format/index.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/platform.h"

namespace pack {

// One stored index segment as read from the file, decompressed.
struct Segment {
  zub::Bytes bytes;
  std::uint64_t raw_length = 0;
  std::uint64_t index_offset = 0;
  std::uint16_t version = 0;  // index version, from the footer's tag
};

// The decoded state that ends at some position of the file.
struct IndexState {
  format::Index index;
  std::uint64_t full_length = 0;   // raw length of the full segment at the root
  std::uint64_t chain_length = 0;  // raw lengths of the chained segments after it
  std::uint32_t depth = 0;         // the newest segment's depth, 0 when full
};

// Reads the footer that ends at `end` and the segment it leads to.
zub::Result<Segment> read_segment(const zub::platform::File& file, std::uint64_t end,
                                  std::uint16_t header_version);

// Walks the chain that ends at `end` and decodes it.
zub::Result<IndexState> read_index_at(const zub::platform::File& file, std::uint64_t end,
                                      std::uint16_t header_version);

// The latest end below `size` at which a complete state reads, with that state;
// none when the search finds nothing.
std::optional<std::pair<IndexState, std::uint64_t>> find_earlier_footer(const zub::platform::File& file,
                                                                        std::uint64_t size,
                                                                        std::uint16_t header_version);

// One entry of a selection: a reference into the index, or an owned entry (a hard
// link whose target was not selected, turned into a copy of the target).
struct SelectedEntry {
  const format::FileEntry* ref = nullptr;
  std::optional<format::FileEntry> owned;
  const format::FileEntry& entry() const { return owned ? *owned : *ref; }
};

class Archive {
 public:
  // Opens the archive at `path`; may print one recovery warning on stderr, or
  // keep it unprinted in warning() for a caller that may still refuse the
  // archive (the append).
  static zub::Result<Archive> open(const std::string& path, bool print_warning = true);

  // The recovery warning of opening, with its line break; empty when none.
  const std::string& warning() const { return warning_; }

  const format::Index& index() const { return state_.index; }
  std::uint64_t size() const { return size_; }  // file length when opened
  std::uint64_t end() const { return end_; }    // where the opened state ends
  std::uint64_t full_length() const { return state_.full_length; }
  std::uint64_t chain_length() const { return state_.chain_length; }
  std::uint32_t depth() const { return state_.depth; }
  std::uint16_t version() const { return version_; }  // the header's format version

  // Reads exactly buf.size() bytes at offset under the file's lock.
  zub::Result<void> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
  // Runs f(file) under the file's lock (the append re-reads the newest footer).
  template <class F>
  auto with_file(F&& f) const {
    std::lock_guard<std::mutex> lock(locked_->mutex);
    return f(locked_->file);
  }

  // The index of a snapshot number N (from 1), the newest without one; errors
  // with "snapshot {} does not exist (the archive has {})".
  zub::Result<std::size_t> snapshot_index(std::optional<std::uint64_t> snapshot) const;

  // The entries of one snapshot, narrowed to the exact archive paths of `files`
  // when any are given; in the snapshot's order. Lives as long as the archive.
  zub::Result<std::vector<SelectedEntry>> select(std::optional<std::uint64_t> snapshot,
                                                 const std::vector<std::string>& files) const;

  // The `l` listing of one snapshot and the table of all snapshots, on stdout.
  zub::Result<void> list(std::optional<std::uint64_t> snapshot) const;
  // The same listing written to `out`.
  zub::Result<void> list_to(std::FILE* out, std::optional<std::uint64_t> snapshot) const;

 private:
  struct Locked {
    std::mutex mutex;
    zub::platform::File file;
  };
  Archive() = default;

  IndexState state_;
  std::unique_ptr<Locked> locked_;
  std::uint64_t size_ = 0;
  std::uint64_t end_ = 0;
  std::uint16_t version_ = 0;
  std::string warning_;
};

// A stand-alone copy of the regular file a hard link names: the target's entry
// with the link's name and mode. "hard link target is missing" otherwise.
zub::Result<format::FileEntry> hard_link_copy(const format::FileEntry& link,
                                              std::span<const format::FileEntry* const> entries);

// Unix seconds as "YYYY-MM-DD HH:MM UTC"; "-" below 1.
std::string format_time(std::int64_t seconds);

}  // namespace pack
