// The options of one backup run and the counters and timings it returns.
//
// BackupOptions is built by the command line and owned by the run. BackupStats
// is filled on the run's thread (the pack writer adds its stored bytes and its
// hashing, compression, sealing and writing times); the summary, the timings
// line and the "backup-run" JSON object read it. Every field starts at zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/journal/change_set.h"

namespace backup::repo {

// What the journal-guided scan did in a run; the command line reports it.
struct JournalInfo {
  std::optional<std::string> refused;  // why the scan was not used
  std::uint64_t read_from_disk = 0;    // folders listed from the disk
  std::uint64_t from_previous = 0;     // folders taken from the previous snapshot
  std::uint64_t compared = 0;          // untouched folders compared with the disk
  std::uint64_t multi_link_files = 0;  // files with two or more names (full walk)
  bool used = false;
};

struct BackupOptions {
  // Recorded as the snapshot's source; absent: the walked path as lossy text.
  std::optional<std::string> source_text;
  // The folders a change journal reports as changed: with a previous
  // snapshot, a folder source and no read_all, the source is listed by the
  // journal-guided scan instead of the full walk.
  std::optional<journal_scan::ChangeSet> changes;
  // Reuse nothing from the previous snapshot (--read-all).
  bool read_all = false;
  // --usn / --usn-check: keep the names of the files read and count the files
  // with several names, for the change-journal check.
  bool journal_options = false;
};

struct BackupStats {
  std::vector<std::string> changed_files;  // archive paths read in full (journal_options only)
  JournalInfo journal;
  std::uint64_t files = 0;         // regular files in the snapshot
  std::uint64_t bytes = 0;         // their recorded sizes
  std::uint64_t unchanged = 0;     // taken over from the previous snapshot unread
  std::uint64_t skipped = 0;       // left out because reading them failed
  std::uint64_t bytes_read = 0;    // read from files and cut into chunks
  std::uint64_t new_bytes = 0;     // plaintext of the data chunks stored by this run
  std::uint64_t stored_bytes = 0;  // pack bytes written
  std::uint64_t packs = 0;         // distinct packs that got this run's blobs
  std::uint64_t streams = 0;       // alternate data streams stored
  std::uint64_t meta_failures = 0; // items whose Windows metadata could not be read
  double read_secs = 0;            // filling the chunker and finding cut points
  double hash_secs = 0;            // file digests, chunk ids, pack names
  double compress_secs = 0;        // blob payloads
  double encrypt_secs = 0;         // sealing
  double write_secs = 0;           // packs, the index segment and the snapshot
};

}  // namespace backup::repo
