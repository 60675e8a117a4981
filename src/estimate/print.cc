/*
 * Turns pack and extract estimates into text for people and into one-line JSON for scripts.
 * `duration` rounds seconds through `whole_seconds` and then picks seconds, minutes or hours. Both
 * `text` methods build their lines from it and from `pack::human`, and each `print` writes that
 * text to standard output and flushes at once. `to_json` gives one compact JSON object per
 * estimate, ending in a newline, with a `kind` field that tells pack from extract.
 */
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "estimate/estimate.h"
#include "preflight/preflight.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace estimate {

namespace {

// Seconds to the nearest whole number, halves away from zero; negative and NaN
// as 0.
std::uint64_t whole_seconds(double secs) {
  // `!(secs > 0)` is true for zero, for negatives and for NaN alike, since every comparison with
  // NaN is false.
  if (!(secs > 0)) return 0;
  const double r = std::round(secs);
  // Values from 1.8e19 up are clamped to UINT64_MAX; below that the cast to a 64-bit unsigned
  // integer stays in range.
  return r >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

// One compact line; it cannot fail: every text in it is a fixed ASCII name.
std::string json_line(const nlohmann::json& object) {
  return zub::json::write(object, zub::json::kCompact).value() + "\n";
}

void put(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string duration(double secs) {
  const std::uint64_t n = whole_seconds(secs);
  // Example: 0.4 s rounds to 0 and gives this text. ExtractEstimate::text compares against this
  // exact string, so both must change together.
  if (n == 0) return "less than a second";
  if (n < 60) return fmt::format("{} s", n);
  // Example: 125 s gives "2 min 05 s". From an hour on, seconds are dropped, so 3725 s gives "1 h
  // 02 min".
  if (n < 3600) return fmt::format("{} min {:02} s", n / 60, n % 60);
  return fmt::format("{} h {:02} min", n / 3600, (n % 3600) / 60);
}

std::string PackEstimate::text() const {
  std::string t = fmt::format("estimate for {} files, {} in [{}] on {} thread(s):\n", files, pack::human(bytes),
                              pack::mode_name(mode), threads);
  // The divisor is at least 1, so an empty input gives size times 100 percent instead of a
  // division by zero.
  const double percent = static_cast<double>(size) * 100.0 / static_cast<double>(std::max<std::uint64_t>(bytes, 1));
  t += fmt::format("  archive  about {} ({}% of the input)\n", pack::human(size), zub::fixed(percent, 0));
  // Compares the rounded seconds, so 0.49 s counts as under a second, while 0.5 s prints as about
  // 1 s.
  if (whole_seconds(secs) < 1) {
    t += disk_bound ? "  time     under a second of CPU\n" : "  time     under a second\n";
  } else {
    t += fmt::format("  time     {} {}\n", disk_bound ? "at least about" : "about", duration(secs));
  }
  // mem_mib is in MiB; multiplying by 1,048,576 gives the bytes that pack::human expects.
  t += fmt::format("  memory   up to about {}\n", pack::human(mem_mib * 1'048'576));
  const std::string inner = whole ? std::string("the whole input was compressed once to measure it")
                                  : fmt::format("from a sample of {} files, {}", sample_files, pack::human(sampled_bytes));
  t += fmt::format("  ({}; the archive is usually smaller than a sample suggests, up to about half for repetitive data)\n",
                   inner);
  if (disk_bound)
    t += "  (this mode is limited by how fast the disk reads and writes; the real time is often several times the CPU "
         "time)\n";
  return t;
}

void PackEstimate::print() const { put(text()); }

std::string ExtractEstimate::text(const std::optional<std::string>& output) const {
  std::string t = fmt::format("estimate for extracting {} files, {} ({} solid blocks) on {} thread(s):\n", files,
                              pack::human(bytes), blocks, threads);
  std::string d = duration(secs);
  // Only a real duration gets "about"; the fixed text for zero seconds stands alone.
  if (d != "less than a second") d = "about " + d;
  t += fmt::format("  time     {} (decoding {} of {} blocks was timed)\n", d, timed_blocks, blocks);
  t += fmt::format("  memory   up to about {}\n", pack::human(mem_mib * 1'048'576));
  t += fmt::format("  space    {} needed at the destination\n", pack::human(bytes));
  if (output) {
    // A free-space line appears only when an output path is given and preflight::free_space yields
    // a value for it.
    if (const auto free = preflight::free_space(*output)) t += fmt::format("           {} free\n", pack::human(*free));
  }
  return t;
}

void ExtractEstimate::print(const std::optional<std::string>& output) const { put(text(output)); }

std::string to_json(const PackEstimate& e) {
  // Keys are in alphabetical order. read_secs, sample_secs and sampled_bytes appear only in the
  // pack form, not in the extract form below.
  return json_line({{"bytes", e.bytes},
                    {"files", e.files},
                    {"kind", "pack"},
                    {"mem_mib", e.mem_mib},
                    {"mode", pack::mode_name(e.mode)},
                    {"read_secs", e.read_secs},
                    {"sample_secs", e.sample_secs},
                    {"sampled_bytes", e.sampled_bytes},
                    {"secs", e.secs},
                    {"size", e.size},
                    {"threads", e.threads}});
}

std::string to_json(const ExtractEstimate& e) {
  return json_line({{"bytes", e.bytes},
                    {"files", e.files},
                    {"kind", "extract"},
                    {"mem_mib", e.mem_mib},
                    {"secs", e.secs},
                    {"threads", e.threads}});
}

}  // namespace estimate
