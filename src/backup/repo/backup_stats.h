// The counters and timings of one backup run. The backup writer and the pack
// writer fill them; the run's summary and JSON result read them. Every field
// starts at zero, false or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backup::repo {

struct BackupStats {
  std::uint64_t files = 0;          // files in the new snapshot
  std::uint64_t bytes = 0;          // sum of their sizes
  std::uint64_t unchanged = 0;      // taken from the previous snapshot unread
  std::uint64_t skipped = 0;        // inputs that could not be read
  std::uint64_t bytes_read = 0;     // bytes read and cut into chunks
  std::uint64_t new_bytes = 0;      // plaintext of data chunks new to the repository
  std::uint64_t stored_bytes = 0;   // bytes of the pack files written
  std::uint64_t packs = 0;          // distinct packs holding the run's new blobs
  std::uint64_t streams = 0;        // alternate data streams stored
  std::uint64_t meta_failures = 0;  // items whose Windows metadata could not be read
  double read_secs = 0;             // reading and chunking
  double hash_secs = 0;             // hashing chunks and packs
  double compress_secs = 0;         // making blob payloads
  double encrypt_secs = 0;          // sealing blobs and pack headers
  double write_secs = 0;            // writing packs (a parallel batch counts once), index and snapshot
  std::vector<std::string> changed_files;  // only when the change-journal check asks
  bool journal_used = false;
  std::optional<std::string> journal_refused;
  std::uint64_t journal_read = 0;
  std::uint64_t journal_taken = 0;
  std::uint64_t journal_compared = 0;
  std::uint64_t multi_links = 0;
};

}  // namespace backup::repo
