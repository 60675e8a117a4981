/*
 * Carries out the c/a, x/t, l and zip commands once `run` has parsed the line and checked the path
 * count, so `paths[0]`, and `paths[1]` where the command uses it, exist. Each command opens the
 * archive or collects the input tree, hands the work to the pack, extract or export library, and
 * reports on stdout with times from the platform's monotonic clock. Every failure is returned
 * through `ZUB_TRY` as an error for the caller to print. The estimate that can come first is
 * optional, and the clock restarts after it.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include "archive/archive.h"
#include "export/zip_export.h"
#include "extract/archive_extract.h"
#include "pack/append.h"
#include "pack/pipeline.h"
#include "walk/walk.h"
#include "util/platform.h"
#include "util/text.h"

namespace cli {

namespace {

// A command whose work is not part of this build: a plain error, never a fake
// success.
zub::Error not_built(const Cli& cli) {
  return zub::Error::unsupported(fmt::format("'{}' is not supported by this build of zub yet", cli.command));
}

}  // namespace

// Reads the monotonic clock through the platform layer, so wall-clock changes do not affect the
// timings.
struct timespec start_time() { return zub::platform::current().monotonic(); }

double seconds_since(const struct timespec& start) {
  const struct timespec now = start_time();
  // Seconds and nanoseconds are subtracted separately, and the nanosecond part may be negative.
  // For example, from 1.9 s to 2.1 s: (2 − 1) + (100e6 − 900e6)/1e9 = 0.2.
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

zub::Result<int> pack_command(const Cli& cli, bool append) {
  pack::Options options = pack::Options::make(cli.mode, cli.threads);
  options.model_family = cli.model_family;
  options.transforms = cli.transforms;
  if (cli.block_mib) options.block_size = pack::block_size_from_mib(*cli.block_mib);
  auto start = start_time();
  // Walks `paths[0]` to get every input, each with its path and size.
  std::vector<pack::InputFile> inputs = ZUB_TRY(pack::collect(cli.paths[0]));
  const std::string& archive = cli.paths[1];
  // If the archive path already resolves, any input that is the archive itself is dropped, so
  // packing into the input folder does not read its own output. If the path does not resolve yet,
  // nothing is filtered.
  if (auto canonical = zub::platform::current().realpath(archive); canonical.ok()) {
    std::erase_if(inputs, [&](const pack::InputFile& in) { return !collect_inputs(canonical.value(), in.path); });
  }
  std::uint64_t total = 0;
  for (const auto& in : inputs) total += in.size;
  // The automatic estimate starts at 2^30 = 1,073,741,824 bytes in total; one byte less packs
  // without it.
  const bool estimate = cli.estimate_setting == 1 || (cli.estimate_setting == 2 && total >= (1ull << 30));
  if (estimate) {
    ZUB_TRY(estimate_before_pack(cli, inputs, options));
    // The clock restarts, so the time in the summary covers the pack alone and not the estimate.
    start = start_time();
  }
  const pack::PackStats stats = append ? ZUB_TRY(pack::append_to_file(inputs, options, archive))
                                       : ZUB_TRY(pack::pack_to_file(inputs, options, archive));
  stats.print(cli.mode, seconds_since(start));
  return 0;
}
zub::Result<int> extract_command(const Cli& cli, bool test) {
  auto start = start_time();
  const pack::Archive archive = ZUB_TRY(pack::Archive::open(cli.paths[0]));
  // `Options::make` is used here only to turn the requested thread count (0 means automatic) into
  // a real one; the mode does not matter for this.
  const std::size_t threads = pack::Options::make(pack::kMax, cli.threads).threads;
  // Extraction prints an estimate only when `--estimate` is given; unlike packing, there is no
  // automatic threshold.
  if (cli.estimate_setting == 1) {
    ZUB_TRY(estimate_before_extract(cli, archive, threads));
    start = start_time();
  }
  // `t` passes no output folder, so the archive is decoded and verified without writing any files.
  const std::optional<std::string> output = test ? std::nullopt : std::optional<std::string>(cli.paths[1]);
  const pack::ExtractCounts counts = ZUB_TRY(pack::extract_selected(archive, cli.snapshot, output, threads, cli.files));
  const std::string verdict = counts.failed == 0 ? "all verified" : fmt::format("{} FAILED", counts.failed);
  std::fputs(fmt::format("{} {} files in {}s, {}\n", test ? "tested" : "extracted", counts.files,
                         zub::fixed(seconds_since(start), 1), verdict)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  // The summary is printed even when files failed, and the exit status becomes 1 if any did.
  return counts.failed == 0 ? 0 : 1;
}

zub::Result<int> list_command(const Cli& cli) {
  const pack::Archive archive = ZUB_TRY(pack::Archive::open(cli.paths[0]));
  ZUB_TRY(archive.list(cli.snapshot));
  return 0;
}
zub::Result<int> zip_command(const Cli& cli) {
  const auto start = start_time();
  const pack::Archive archive = ZUB_TRY(pack::Archive::open(cli.paths[0]));
  const std::size_t threads = pack::Options::make(pack::kMax, cli.threads).threads;
  const pack::ZipReport report = ZUB_TRY(pack::export_zip(archive, cli.snapshot, cli.files, cli.paths[1], threads));
  // Prints the export report, which also gets the archive's total number of snapshots.
  pack::print(report, archive.index().snapshots.size());
  std::fputs(fmt::format("wrote {} in {}s\n", zub::display_text(cli.paths[1]), zub::fixed(seconds_since(start), 1)).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace cli
