/*
 * Pins the exact summary and timings text for fixed stats and a fixed snapshot, size units and
 * optional lines included.
 */
#include "backup/repo/backup_summary.h"

#include <gtest/gtest.h>

namespace backup::repo {
namespace {

Snapshot snap() {
  Snapshot s;
  s.seq = 12;
  // The id bytes run 0x3f, 0x40, 0x41, 0x42 and on, so the short id in every expected line is
  // 3f404142.
  for (std::size_t i = 0; i < s.id.size(); ++i) s.id[i] = static_cast<std::uint8_t>(0x3f + i);
  return s;
}

TEST(BackupSummary, NothingChanged) {
  BackupStats s;
  s.files = 3;
  // 1572864 bytes, one and a half times 1048576, prints as 1.5 MB, and the zero read, new and
  // stored counters print as 0 B.
  s.bytes = 1572864;
  s.unchanged = 3;
  EXPECT_EQ(summary_text(s, snap()),
            "snapshot #12 (3f404142) saved: 3 files, 1.5 MB\n"
            "  read 0 B (3 of 3 files unchanged); 0 B new data, 0 B stored in 0 pack(s)\n");
}

TEST(BackupSummary, OptionalLines) {
  BackupStats s;
  s.files = 2;
  s.bytes = 1023;
  s.bytes_read = 1024;
  s.new_bytes = 1024;
  // 2^50 bytes prints as 1048576.0 GB, so GB is the largest unit. Here 1023 stays in bytes, while
  // 1024 becomes 1.0 KB.
  s.stored_bytes = 1ull << 50;
  s.packs = 1;
  s.skipped = 1;
  s.streams = 2;
  s.meta_failures = 4;
  EXPECT_EQ(summary_text(s, snap()),
            "snapshot #12 (3f404142) saved: 2 files, 1023 B\n"
            "  read 1.0 KB (0 of 2 files unchanged); 1.0 KB new data, 1048576.0 GB stored in 1 pack(s)\n"
            "  1 file(s) could not be read and are not in this snapshot\n"
            "  2 alternate data stream(s) stored\n"
            "  Windows attributes and security could not be read for 4 item(s)\n");
}

TEST(BackupSummary, TimingsHaveTwoDecimals) {
  BackupStats s;
  s.read_secs = 1;
  s.hash_secs = 0.125;
  // 0.125 prints as 0.12 and 12.3456 as 12.35, and the unset compress and encrypt times print as
  // 0.00s.
  s.write_secs = 12.3456;
  EXPECT_EQ(timings_text(s),
            "  time: read+chunk 1.00s, hash 0.12s, compress 0.00s, encrypt 0.00s, write+fsync 12.35s\n");
}

}  // namespace
}  // namespace backup::repo
