/*
 * Turns a full-scan reason into the sentence the user reads. Only HardLinks uses the stored count,
 * and only Unusable uses the stored detail text.
 */
#include "backup/usn/full_scan.h"

#include <fmt/format.h>

namespace backup::usn {

std::string FullScan::text() const {
  switch (reason_) {
    case Reason::NoPosition:
      return "no earlier backup of this folder recorded a journal position";
    case Reason::OtherSnapshot:
      return "the newest snapshot is not the one the journal position was saved for";
    case Reason::OtherVolume:
      return "the folder is on a different volume than at the last backup";
    case Reason::JournalReset:
      return "the change journal was reset since the last backup";
    case Reason::Wrapped:
      return "the journal no longer reaches back to the last backup (it wrapped)";
    case Reason::HardLinks:
      // count_ is formatted as a number; for example, 3 gives "3 file(s) have several names…".
      return fmt::format(
          "{} file(s) have several names (hard links), and the journal does not say when the other names change",
          count_);
    case Reason::HistoryMismatch:
      return "the journal is older than the last backup's position (history does not match)";
    case Reason::Unusable:
      return fmt::format("the change journal cannot be used: {}", detail_);
  }
  // This is reached only for a Reason value outside the listed cases, such as one cast from an
  // integer, and gives an empty text.
  return {};
}

}  // namespace backup::usn
