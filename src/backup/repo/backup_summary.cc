/*
 * Turns a run's BackupStats and its saved Snapshot into the human summary lines and the one
 * timings line. Both functions only format the counters as they are, and every size goes through
 * pack::human.
 */
#include "backup/repo/backup_summary.h"

#include <fmt/format.h>

#include "options/options.h"

namespace backup::repo {

std::string summary_text(const BackupStats& s, const Snapshot& snapshot) {
  // The id is shown as its first 8 hex characters, for example 3f404142 for an id whose bytes
  // begin 3f 40 41 42.
  std::string out = fmt::format("snapshot #{} ({}) saved: {} files, {}\n", snapshot.seq, hex(snapshot.id).substr(0, 8),
                                s.files, pack::human(s.bytes));
  out += fmt::format("  read {} ({} of {} files unchanged); {} new data, {} stored in {} pack(s)\n",
                     pack::human(s.bytes_read), s.unchanged, s.files, pack::human(s.new_bytes),
                     pack::human(s.stored_bytes), s.packs);
  // The three optional lines keep this fixed order, and each appears only when its counter is
  // above zero.
  if (s.skipped > 0) out += fmt::format("  {} file(s) could not be read and are not in this snapshot\n", s.skipped);
  if (s.streams > 0) out += fmt::format("  {} alternate data stream(s) stored\n", s.streams);
  if (s.meta_failures > 0)
    out += fmt::format("  Windows attributes and security could not be read for {} item(s)\n", s.meta_failures);
  return out;
}

std::string timings_text(const BackupStats& s) {
  return fmt::format("  time: read+chunk {:.2f}s, hash {:.2f}s, compress {:.2f}s, encrypt {:.2f}s, write+fsync {:.2f}s\n",
                     s.read_secs, s.hash_secs, s.compress_secs, s.encrypt_secs, s.write_secs);
}

}  // namespace backup::repo
