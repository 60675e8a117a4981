/*
 * Builds run options, converts block sizes and byte counts to text, and renders PackStats as the
 * end-of-run summary. The summary has one headline of files, sizes, ratio, time and mode, then a
 * line for each counter group that is nonzero, then one line per block kind that holds data.
 */
#include "options/options.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"

namespace pack {

std::string_view mode_name(Mode mode) {
  static constexpr std::string_view names[] = {"fast", "balanced", "smart", "max"};
  // Any mode above 3 is clamped to kMax, so the index never leaves the four names.
  return names[std::min<Mode>(mode, kMax)];
}

Options Options::make(Mode mode, std::uint64_t threads) {
  Options o;
  o.mode = mode;
  if (threads != 0) {
    o.threads = static_cast<std::size_t>(threads);
  } else {
    std::size_t n = zub::platform::current().online_processors();
    // A processor count of 0, meaning unknown, is taken as 1.
    if (n == 0) n = 1;
    // Fast mode uses every processor. The other modes are capped at 8, so 16 processors give 8
    // threads.
    o.threads = mode == kFast ? n : std::min<std::size_t>(n, 8);
  }
  return o;
}

std::uint64_t block_size_from_mib(std::uint64_t mib) {
  // For example, 2 gives 4 MiB (4,194,304 bytes) and 2000 gives 1024 MiB.
  return std::clamp<std::uint64_t>(mib, 4, 1024) * 1'048'576;
}

std::string human(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Division stops at GB. For example, 1536 bytes gives "1.5 KB" and 5 TiB gives "5120.0 GB".
  while (v >= 1024.0 && unit < 2) {
    v /= 1024.0;
    ++unit;
  }
  return zub::fixed(v, 1) + " " + units[unit];
}

std::string PackStats::summary(Mode mode, double seconds) const {
  std::string out;
  // The divisor is at least 1, so an empty run gives archive_size * 100 instead of dividing by
  // zero.
  const double ratio = static_cast<double>(archive_size) * 100.0 / static_cast<double>(std::max<std::uint64_t>(file_bytes, 1));
  out += fmt::format("{} files, {} -> {} ({}%) in {}s [{}]\n", files, human(file_bytes), human(archive_size),
                     zub::fixed(ratio, 1), zub::fixed(seconds, 1), mode_name(mode));
  // The snapshot line appears only from the second snapshot on. The new-or-changed count is files
  // minus unchanged_files.
  if (snapshot >= 2)
    out += fmt::format("  snapshot {}: {} files unchanged ({}), {} new or changed\n", snapshot, unchanged_files,
                       human(unchanged_bytes), files - unchanged_files);
  if (changed_files != 0)
    out += fmt::format("  {} files changed while they were read (see the warnings above)\n", changed_files);
  if (brindlet_files != 0)
    out += fmt::format("  brindlet: {} files unpacked, {} of hidden data exposed\n", brindlet_files, human(brindlet_growth));
  if (jpeg_files != 0) out += fmt::format("  JPEG: {} files recompressed exactly\n", jpeg_files);
  if (bcj_files != 0) out += fmt::format("  x86 executables: {} files branch-filtered\n", bcj_files);
  if (models != 0)
    out += fmt::format("  models: {} files, {} XOR deltas, {} bytes in weight layouts\n", models, human(xor_delta_bytes),
                       human(plane_bytes));
  if (folders != 0 || symlinks != 0 || hard_links != 0)
    out += fmt::format("  also recorded: {} directories, {} symlinks, {} hard links\n", folders, symlinks, hard_links);
  if (duplicate_bytes != 0) out += fmt::format("  duplicate data removed: {}\n", human(duplicate_bytes));
  // Each kind with decoded bytes gets a line. Its codec names come from the kind's bit mask, so
  // mask 0b0011 gives "store+zstd".
  for (std::size_t k = 0; k < 5; ++k) {
    if (raw_by_kind[k] == 0) continue;
    std::string codecs;
    for (std::size_t c = 0; c < kCodecNames.size(); ++c) {
      if (!(codecs_by_kind[k] & (1u << c))) continue;
      if (!codecs.empty()) codecs += '+';
      codecs += kCodecNames[c];
    }
    // The kind name is left-aligned in 5 columns and both sizes are right-aligned in 11.
    out += fmt::format("  {:<5}{:>11} ->{:>11}  {}\n", kKindNames[k], human(raw_by_kind[k]), human(stored_by_kind[k]), codecs);
  }
  return out;
}

void PackStats::print(Mode mode, double seconds) const {
  const std::string s = summary(mode, seconds);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pack
