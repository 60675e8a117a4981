/*
 * Turns the arguments after the program name into a `Cli` record, or a `UsageFailure` carrying the
 * message to print. Options and paths may be mixed in any order. A setting that takes one value
 * keeps the last one given, while `--file` collects every value. Any other argument of two or more
 * characters that starts with '-' is rejected as unknown. The check that `--file` is used only
 * with x, t or zip runs after the whole list has been read, so the position of `--file` does not
 * matter.
 */
#include "cli/cli.h"

#include <fmt/format.h>

#include "util/text.h"

namespace cli {

namespace {

// Messages show arguments as text even when they are not UTF-8.
std::string shown(const std::string& arg) { return zub::display_text(arg); }

}  // namespace

std::variant<Cli, UsageFailure> parse(std::span<const std::string> args) {
  Cli cli;
  // Relies on the precondition that `args` is not empty; an empty command line has to be handled
  // before this call.
  cli.command = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // an option with a value takes the next argument, whatever it looks like
    const auto value = [&]() -> std::optional<std::string> {
      // Returns nothing when no argument follows. Otherwise it advances `i` past the value, so the
      // loop does not read the value again as an option or a path.
      if (i + 1 >= args.size()) return std::nullopt;
      // The value is taken even if it looks like an option; "-j --fast" therefore fails with "bad
      // thread count: --fast".
      return args[++i];
    };
    if (a == "-j" || a == "--threads") {
      const auto v = value();
      if (!v) return UsageFailure{"-j needs a number"};
      const auto n = zub::parse_u64(*v);
      if (!n) return UsageFailure{"bad thread count: " + shown(*v)};
      cli.threads = *n;
    } else if (a == "-s" || a == "--snapshot") {
      const auto v = value();
      if (!v) return UsageFailure{"-s needs a snapshot number"};
      const auto n = zub::parse_u64(*v);
      if (!n) return UsageFailure{"bad snapshot number: " + shown(*v)};
      // The parsed number is stored as given; checking it against the archive happens later.
      cli.snapshot = *n;
    } else if (a == "--block") {
      const auto v = value();
      if (!v) return UsageFailure{"--block needs a size in MiB"};
      const auto n = zub::parse_u64(*v);
      if (!n) return UsageFailure{"bad block size: " + shown(*v)};
      cli.block_mib = *n;
    } else if (a == "--file") {
      const auto v = value();
      if (!v) return UsageFailure{"--file needs an archive path"};
      cli.files.push_back(*v);
    } else if (a == "--max" || a == "--maximum") {
      // The four mode flags overwrite one another, so the last one given wins; "--fast --max"
      // gives kMax.
      cli.mode = pack::kMax;
    } else if (a == "--balanced") {
      cli.mode = pack::kBalanced;
    } else if (a == "--smart") {
      cli.mode = pack::kSmart;
    } else if (a == "--fast" || a == "--instant") {
      cli.mode = pack::kFast;
    } else if (a == "--estimate") {
      // `--estimate` and `--no-estimate` also overwrite each other; when neither is given, the
      // value stays 2 (automatic).
      cli.estimate_setting = 1;
    } else if (a == "--no-estimate") {
      cli.estimate_setting = 0;
    } else if (a == "--json") {
      cli.json = true;
    } else if (a == "--model-family") {
      cli.model_family = true;
    } else if (a == "--no-transforms") {
      cli.transforms = false;
    } else if (a.size() >= 3 && a.compare(0, 2, "-j") == 0) {
      const auto n = zub::parse_u64(std::string_view(a).substr(2));
      if (!n) return UsageFailure{"bad thread count: " + shown(a)};
      cli.threads = *n;
    } else if (a.size() >= 2 && a[0] == '-') {
      return UsageFailure{"unknown option: " + shown(a)};
    } else {
      cli.paths.push_back(a);
    }
  }
  // Commands other than x, t and zip, including l and estimate, reject `--file` even when it comes
  // after the paths.
  if (!cli.files.empty() && cli.command != "x" && cli.command != "t" && cli.command != "zip")
    return UsageFailure{"--file is only valid for extraction, verification or ZIP export (x/t/zip)"};
  return cli;
}

}  // namespace cli
