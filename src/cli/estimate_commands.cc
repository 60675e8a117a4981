// estimate, bench and probe, and the estimates printed before c, a and x.
#include <cstdio>

#include <fmt/format.h>

#include "cli/commands.h"

namespace cli {

namespace {

zub::Error not_built(std::string_view what) {
  return zub::Error::unsupported(fmt::format("'{}' is not supported by this build of zub yet", what));
}

}  // namespace

zub::Result<int> estimate_command(const Cli&) { return not_built("estimate"); }
zub::Result<int> bench_command(const Cli&) { return not_built("bench"); }
zub::Result<int> probe_command(const Cli&) { return not_built("probe"); }

zub::Result<void> estimate_before_pack(const Cli&, const std::vector<pack::InputFile>&, const pack::Options&) {
  // the job goes on without an estimate
  std::fputs("warning: no estimate: the estimator is not supported by this build of zub yet\n", stderr);
  return zub::ok();
}

zub::Result<void> estimate_before_extract(const Cli&, const pack::Archive&, std::size_t) {
  return not_built("estimate");
}

}  // namespace cli
