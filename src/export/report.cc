// The report printed after a ZIP export.
#include <cstdio>

#include <fmt/format.h>

#include "export/zip_export.h"
#include "options/options.h"

namespace pack {

// Builds the summary line, then lists what the ZIP format lost. The last item is added
// unconditionally, so the list is never empty.
std::string report_text(const ZipReport& r, std::uint64_t snapshot_count) {
  std::string out = fmt::format("{} files, {} folders, {} symlinks: {} -> {} ZIP, every entry verified\n", r.files,
                                r.folders, r.symlinks, human(r.data_bytes), human(r.zip_bytes));
  out += "ZIP cannot keep:\n";
  const auto item = [&](const std::string& text) { out += "  - " + text + "\n"; };
  // shown whenever the archive holds several snapshots, also when -s chose one
  if (snapshot_count > 1) item(fmt::format("only one of the {} snapshots (choose with -s N)", snapshot_count));
  if (r.hard_links != 0) item(fmt::format("{} hard link(s), stored as separate copies", r.hard_links));
  if (r.outside_links != 0)
    item(fmt::format("{} symlink(s) pointing outside the tree, left out", r.outside_links));
  // Counts entries whose nanoseconds are not a multiple of 100, so they fall below the 100 ns
  // steps of the NTFS field.
  if (r.fine_times != 0)
    item(fmt::format("the last digits of {} timestamps: ZIP keeps 100 ns in its NTFS field, 2 s in the basic header",
                     r.fine_times));
  // Printed when any symlink was written or any entry carries a mode.
  if (r.symlinks != 0 || r.permissions)
    item("symlinks and permissions are restored only by Unix tools such as unzip; Windows extracts symlinks as "
         "small text files");
  item("deduplication and ZUB compression (a ZIP compresses each file on its own)");
  return out;
}

void print(const ZipReport& report, std::uint64_t snapshot_count) {
  const std::string text = report_text(report, snapshot_count);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pack
