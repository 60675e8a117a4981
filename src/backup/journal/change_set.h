// What a change journal says about the source folder, handed to a backup run
// through its options: the folders that the journal-guided scan reads from
// the disk instead of taking them from the previous snapshot.
//
// Paths are relative to the source folder, "/"-separated and in Unicode lower
// case (lower_case.h); the source folder itself is the empty text. A path with
// a "." or ".." piece is refused by the scan.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace backup::repo::journal_scan {

struct ChangeSet {
  // Folders whose own entries changed: listed from the disk, their subfolders
  // still paired with the previous snapshot's subtrees.
  std::unordered_set<std::string> changed;
  // Folders listed from the disk with everything below them.
  std::unordered_set<std::string> read_whole;
  // Untouched folders compared with the disk at the end.
  std::uint64_t spot_checks = 0;
};

}  // namespace backup::repo::journal_scan
