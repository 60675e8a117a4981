/*
 * Formats the run's journal summary as one report line: the folder counts when the scan was used,
 * the refusal reason when it was refused, else an empty string.
 */
#include "backup/usn/scan_report.h"

#include <fmt/format.h>

namespace backup::usn {

std::string scan_report(const repo::JournalInfo& j) {
  if (j.used)
    return fmt::format(
        "journal scan: {} folder(s) read from the disk, {} taken from the previous snapshot, {} untouched folder(s) "
        "compared with the disk\n",
        j.read_from_disk, j.from_previous, j.compared);
  if (j.refused) return fmt::format("journal scan refused ({}); everything was scanned\n", *j.refused);
  return {};
}

}  // namespace backup::usn
