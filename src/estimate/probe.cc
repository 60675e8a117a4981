/*
 * Measures, for each registered transform, how often it applies to the files under a path and what
 * it saves once LZMA2 runs after it, then prints a table. `probe` collects the inputs, runs
 * `transform::trials` on each file small enough, and folds every trial into the `Tally` at the
 * registry slot of its id. The report lists the codecs and transforms, then one row per registry
 * entry in registry order, including transforms that were never tried.
 */
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "codec/codec.h"
#include "estimate/bench.h"
#include "options/options.h"
#include "transform/registry.h"
#include "transform/trials.h"
#include "util/platform.h"
#include "walk/walk.h"

namespace estimate {

namespace {

// 64 MiB; larger files are skipped before they are read.
constexpr std::uint64_t kProbeLimit = 67'108'864;  // the transforms' largest original file

// Sums for one transform over all files. tried counts every trial and kept only those that
// produced stored bytes; the size fields cover kept trials only.
struct Tally {
  std::uint64_t tried = 0;
  std::uint64_t kept = 0;
  std::uint64_t original = 0;
  std::uint64_t stored = 0;
  std::uint64_t lzma2_orig = 0;
  std::uint64_t lzma2_kept = 0;
  double encode = 0;
  double decode = 0;
};

// Zero or negative durations count as 0 s.
double seconds(std::chrono::nanoseconds t) { return t.count() > 0 ? static_cast<double>(t.count()) / 1e9 : 0.0; }

std::string net_text(std::uint64_t orig, std::uint64_t kept) {
  // The unsigned difference wraps when kept exceeds orig, and the cast turns it negative again.
  // Example: orig 1000 and kept 1200 give -200, printed as "-" followed by human(200).
  const auto net = static_cast<std::int64_t>(orig - kept);
  const std::uint64_t magnitude = net < 0 ? 0 - static_cast<std::uint64_t>(net) : static_cast<std::uint64_t>(net);
  return fmt::format("{}{}", net < 0 ? "-" : "", pack::human(magnitude));
}

}  // namespace

zub::Result<void> probe(const std::string& path) {
  const std::vector<pack::InputFile> inputs = ZUB_TRY(pack::collect(path));
  std::array<Tally, transform::REGISTRY.size()> tallies{};
  for (const auto& in : inputs) {
    // Only entries of kind 0 up to the size limit are probed.
    if (in.kind != 0 || in.size > kProbeLimit) continue;
    const zub::Bytes data = ZUB_TRY(zub::platform::read_file(in.path));
    for (transform::Trial& trial : transform::trials(data)) {
      std::size_t slot = 0;
      while (slot < transform::REGISTRY.size() && transform::REGISTRY[slot].id != trial.id) ++slot;
      // A trial whose id has no registry slot is not counted.
      if (slot == transform::REGISTRY.size()) continue;
      Tally& t = tallies[slot];
      ++t.tried;
      t.encode += seconds(trial.encode_time);
      t.decode += seconds(trial.decode_time);
      // Encode and decode times are summed for every trial, kept or not.
      if (!trial.stored) continue;
      ++t.kept;
      t.original += data.size();
      t.stored += trial.stored->size();
      // Both the plain file and the transformed bytes are compressed with LZMA2, so the net column
      // shows what the transform saves after compression, not before it.
      t.lzma2_orig += ZUB_TRY(codec::compress(codec::kLzma2, data)).size();
      t.lzma2_kept += ZUB_TRY(codec::compress(codec::kLzma2, *trial.stored)).size();
    }
  }

  std::string report = fmt::format("\ninput: {} files\n\n", inputs.size());
  report += "codecs:\n";
  for (const codec::CodecInfo& c : codec::codecs())
    report += fmt::format("  {:>3}  {:<9}since v{}  {}\n", c.id, c.name, c.since, c.description);
  report += "transforms:\n";
  for (const transform::Transform& t : transform::REGISTRY)
    report += fmt::format("  {:>3}  {:<9}since v{}  {}\n", t.id, t.name, t.min_index_version, t.description);
  // Header widths match the row format below, where each of the last two columns is 8 characters
  // of number plus an "s".
  report += fmt::format("\n{:<10}{:>7}{:>7}{:>11}{:>11}{:>12}{:>12}{:>11}{:>9}{:>9}\n", "transform", "tried", "kept",
                        "original", "stored", "lzma2 orig", "lzma2 kept", "net", "encode", "decode");
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const Tally& t = tallies[i];
    report += fmt::format("{:<10}{:>7}{:>7}{:>11}{:>11}{:>12}{:>12}{:>11}{:>8.2f}s{:>8.2f}s\n",
                          transform::REGISTRY[i].name, t.tried, t.kept, pack::human(t.original), pack::human(t.stored),
                          pack::human(t.lzma2_orig), pack::human(t.lzma2_kept), net_text(t.lzma2_orig, t.lzma2_kept),
                          t.encode, t.decode);
  }
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return zub::ok();
}

}  // namespace estimate
