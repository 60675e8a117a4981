/*
 * Runs the same inputs through a full pack and a test extraction under each of four modes in turn,
 * reusing one archive path inside a work folder. It then prints one table line per mode with the
 * size, the ratio against the input's regular-file bytes, and the two timings. The report is built
 * in memory and written only after every mode has succeeded; any failing step returns its error
 * through ZUB_TRY, and nothing is printed.
 */
#include "estimate/bench.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "archive/archive.h"
#include "estimate/clock.h"
#include "estimate/work_folder.h"
#include "extract/archive_extract.h"
#include "options/options.h"
#include "pack/pipeline.h"
#include "util/text.h"
#include "walk/walk.h"

namespace estimate {

namespace {

struct Row {
  pack::Mode mode = pack::kFast;
  std::uint64_t size = 0;
  double pack_secs = 0;
  double unpack_secs = 0;
  std::uint64_t failed = 0;
};

}  // namespace

zub::Result<void> bench(const std::string& path, std::uint64_t threads) {
  const std::vector<pack::InputFile> inputs = ZUB_TRY(pack::collect(path));
  std::uint64_t total = 0;
  // Only regular files (kind 0) count toward the total that every ratio is computed against.
  for (const auto& in : inputs) total += in.kind == 0 ? in.size : 0;

  auto& os = zub::platform::current();
  const WorkFolder work = ZUB_TRY(WorkFolder::create("zub-bench-"));
  const std::string archive_path = work.path() + fmt::format("/zub-bench-{}.zub", os.pid());

  std::vector<Row> rows;
  for (const pack::Mode mode : {pack::kFast, pack::kSmart, pack::kBalanced, pack::kMax}) {
    const pack::Options options = pack::Options::make(mode, threads);
    Row row;
    row.mode = mode;
    auto start = clock_now();
    const pack::PackStats stats = ZUB_TRY(pack::pack_to_file(inputs, options, archive_path));
    row.pack_secs = seconds_since(start);
    row.size = stats.archive_size;

    start = clock_now();
    {
      // The archive lives only inside this scope, so it is closed before the unlink below, which
      // still falls inside the unpack timing.
      const pack::Archive archive = ZUB_TRY(pack::Archive::open(archive_path));
      const pack::ExtractCounts counts = ZUB_TRY(pack::extract_selected(archive, std::nullopt, std::nullopt, options.threads, {}));
      row.failed = counts.failed;
    }
    ZUB_TRY(os.unlink(archive_path));
    row.unpack_secs = seconds_since(start);
    rows.push_back(row);
  }

  std::string report = fmt::format("\ninput: {} files, {}\n\n", inputs.size(), pack::human(total));
  report += fmt::format("{:<10}{:>12}{:>9}{:>10}{:>10}  check\n", "mode", "size", "ratio", "pack", "unpack");
  for (const Row& r : rows) {
    // The max guards against an input with no regular bytes; for example, 1000 archive bytes over
    // 4000 input bytes print as 25.0%.
    const double ratio = static_cast<double>(r.size) * 100.0 / static_cast<double>(std::max<std::uint64_t>(total, 1));
    report += fmt::format("{:<10}{:>12}{:>8}%{:>9}s{:>9}s  {}\n", pack::mode_name(r.mode), pack::human(r.size),
                          zub::fixed(ratio, 1), zub::fixed(r.pack_secs, 1), zub::fixed(r.unpack_secs, 1),
                          r.failed == 0 ? "ok" : "FAILED");
  }
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return zub::ok();
}

}  // namespace estimate
