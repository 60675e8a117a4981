// estimate, bench and probe, and the estimates printed before c, a and x.
#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "cli/commands.h"
#include "estimate/bench.h"
#include "estimate/estimate.h"
#include "preflight/preflight.h"
#include "util/platform.h"

namespace cli {

namespace {

// Flushes at once, so each piece of stdout is out before the work that follows it starts.
void put(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Builds the options the same way `pack_command` does, so the estimate describes the pack that the
// same flags would run.
pack::Options pack_options(const Cli& cli) {
  pack::Options options = pack::Options::make(cli.mode, cli.threads);
  options.model_family = cli.model_family;
  options.transforms = cli.transforms;
  if (cli.block_mib) options.block_size = pack::block_size_from_mib(*cli.block_mib);
  return options;
}

// The folder an archive path is written in: "." for a bare name, none for "/".
std::optional<std::string> parent_folder(const std::string& path) {
  // Trailing slashes are stripped first, but not the last character: "dir/sub/a.zub/" gives
  // "dir/sub", "/a.zub" gives "/", "a.zub" gives ".", and "/" or "" give none.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/" || p.empty()) return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return p.substr(0, slash);
}

}  // namespace

zub::Result<int> estimate_command(const Cli& cli) {
  const std::size_t threads = pack::Options::make(pack::kMax, cli.threads).threads;
  const std::string& path = cli.paths[0];
  // The path is treated as an archive only if it opens as one and is a regular file. Anything
  // else, including a file that fails to open as an archive, gets a pack estimate.
  if (auto archive = pack::Archive::open(path); archive.ok()) {
    auto st = zub::platform::current().stat(path);
    if (st.ok() && S_ISREG(st->st_mode)) {
      const estimate::ExtractEstimate e = ZUB_TRY(pack::estimate_extract(*archive, cli.snapshot, cli.files, threads));
      if (cli.json) {
        put(estimate::to_json(e));
      } else {
        // An optional second path is where the extraction would write, and it is passed on to the
        // printout.
        e.print(cli.paths.size() > 1 ? std::optional<std::string>(cli.paths[1]) : std::nullopt);
      }
      return 0;
    }
  }
  const pack::Options options = pack_options(cli);
  // For a pack estimate the path is walked like `c` walks its input, so a single file counts as
  // one input.
  const std::vector<pack::InputFile> inputs = ZUB_TRY(pack::collect(path));
  const estimate::PackEstimate e = ZUB_TRY(estimate::estimate_pack(inputs, options));
  if (cli.json) {
    put(estimate::to_json(e));
  } else {
    e.print();
  }
  return 0;
}

zub::Result<int> bench_command(const Cli& cli) {
  ZUB_TRY(estimate::bench(cli.paths[0], cli.threads));
  return 0;
}

zub::Result<int> probe_command(const Cli& cli) {
  ZUB_TRY(estimate::probe(cli.paths[0]));
  return 0;
}

zub::Result<void> estimate_before_pack(const Cli& cli, const std::vector<pack::InputFile>& inputs,
                                       const pack::Options& options) {
  const estimate::PackEstimate e = ZUB_TRY(estimate::estimate_pack(inputs, options));
  e.print();
  // The free-space check runs only when the archive path has a parent folder and `free_space`
  // returns a value; the warning goes to stderr and packing still goes ahead.
  if (const auto folder = parent_folder(cli.paths[1])) {
    const auto free = preflight::free_space(*folder);
    if (free && *free < e.size) {
      std::fputs(fmt::format("warning: the archive may need {} but only {} is free where it will be written\n",
                             pack::human(e.size), pack::human(*free))
                     .c_str(),
                 stderr);
    }
  }
  // The blank line separates the estimate from the summary that the pack prints next.
  put("\n");
  return zub::ok();
}

zub::Result<void> estimate_before_extract(const Cli& cli, const pack::Archive& archive, std::size_t threads) {
  const estimate::ExtractEstimate e = ZUB_TRY(pack::estimate_extract(archive, cli.snapshot, cli.files, threads));
  // Only `x` has an output folder to show; for `t` the second path is not passed, even if there is
  // one.
  e.print(cli.command == "x" && cli.paths.size() > 1 ? std::optional<std::string>(cli.paths[1]) : std::nullopt);
  put("\n");
  return zub::ok();
}

}  // namespace cli
