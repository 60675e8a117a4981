/*
 * Writes a CopyReport to standard output: print builds the summary, config, mirror and problem
 * lines into one text, while print_mirror writes only the mirror line.
 */
#include <fmt/format.h>

#include "backup/replicate/copy.h"
#include "options/options.h"

namespace backup::repo::replicate {

namespace {

void write_stdout(const std::string& text) {
  // Flushes so the text leaves the buffer at once.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Gives the skip line when the mirror was skipped, nothing when zero objects were removed, else
// the count with dry-run wording.
std::string mirror_text(const CopyReport& r) {
  if (r.mirror_skipped) return fmt::format("{}\n", kMirrorSkipped);
  if (r.removed == 0) return "";
  return fmt::format("{} {} object(s) the source no longer has\n", r.dry_run ? "would remove" : "removed", r.removed);
}

}  // namespace

void CopyReport::print() const {
  std::string text = fmt::format("{} {} pack(s), {} index segment(s), {} snapshot(s), {} pin(s), {}; {} already there\n",
                                 dry_run ? "would copy" : "copied", copied_packs, copied_index_segments,
                                 copied_snapshots, copied_pins, pack::human(copied_bytes), already_there);
  if (config_updated) text += fmt::format("{} the repository config\n", dry_run ? "would update" : "updated");
  text += mirror_text(*this);
  for (const auto& f : failures) text += fmt::format("problem: {}\n", f);
  write_stdout(text);
}

void CopyReport::print_mirror() const { write_stdout(mirror_text(*this)); }

}  // namespace backup::repo::replicate
