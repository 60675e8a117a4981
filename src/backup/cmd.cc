/*
 * Runs `zub backup` from its raw arguments. Signal handling starts first, then the options are
 * scanned, the first positional is taken as the subcommand and the rest as its arguments. With
 * --password-stdin the stdin lines are read up front, and --json is refused outside init, run and
 * list. The subcommand is found by exact name in a table, its argument count is checked, and its
 * handler is called. Usage failures are printed here with status 2; other failures come back as
 * errors for the caller.
 */
#include "backup/cmd.h"

#include <fmt/format.h>

#include "backup/commands.h"
#include "backup/json_stdout.h"
#include "backup/options.h"
#include "backup/output.h"
#include "backup/prompt/prompt.h"
#include "backup/signals/signals.h"
#include "backup/usage.h"

namespace backup {

namespace {

using Handler = zub::Result<int> (*)(const Invocation&);

// How many positionals after the subcommand are accepted: exactly `wanted`, one or more, or one or
// two.
enum class Count { Exact, AtLeastOne, OneOrTwo };

struct Subcommand {
  const char* name;
  Count count;
  std::size_t wanted;  // for Count::Exact
  Handler handler;     // null: not part of this build yet
};

// Names are matched exactly and case-sensitively, so "Init" falls through to the usage text.
// `unprotect` shares its handler with `protect`; `wanted` matters only for Count::Exact rows.
constexpr Subcommand SUBCOMMANDS[] = {
    {"init", Count::Exact, 1, init_command},
    {"run", Count::Exact, 2, run_command},
    {"list", Count::Exact, 1, list_command},
    {"restore", Count::Exact, 3, restore_command},
    {"check", Count::Exact, 1, check_command},
    {"forget", Count::AtLeastOne, 0, forget_command},
    {"prune", Count::Exact, 1, prune_command},
    {"protect", Count::Exact, 2, protect_command},
    {"unprotect", Count::Exact, 2, protect_command},
    {"add-password", Count::Exact, 1, add_password_command},
    {"copy", Count::Exact, 2, copy_command},
    {"drill", Count::OneOrTwo, 0, drill_command},
};

zub::Result<void> check_count(const Subcommand& sub, std::size_t given) {
  switch (sub.count) {
    case Count::Exact:
      return expect_args(given, sub.wanted);
    case Count::AtLeastOne:
      if (given >= 1) return zub::ok();
      return zub::Error::invalid_input(fmt::format("expected a repository\n\n{}", USAGE));
    case Count::OneOrTwo:
      if (given == 1 || given == 2) return zub::ok();
      return zub::Error::invalid_input(fmt::format("expected a repository and optionally a snapshot\n\n{}", USAGE));
  }
  // Reached only for a Count value outside the three enumerators.
  return zub::ok();
}

}  // namespace

zub::Result<void> expect_args(std::size_t given, std::size_t wanted) {
  if (given == wanted) return zub::ok();
  return zub::Error::invalid_input(fmt::format("expected {} argument(s)\n\n{}", wanted, USAGE));
}

}  // namespace backup

zub::Result<int> backup_cmd_run(const std::vector<std::string>& args) {
  using namespace backup;
  // before any thread starts, so every thread inherits the blocked signals
  signals::start();
  // A bare `zub backup` prints usage to stdout with status 2.
  if (args.empty()) {
    write_out(fmt::format("{}\n", USAGE));
    return 2;
  }
  // Scan errors such as a bad --sample number return as errors (status 1), while an unknown option
  // is its own result, printed to stderr with status 2.
  auto scanned = ZUB_TRY(scan_options(args));
  if (auto* unknown = std::get_if<UnknownOption>(&scanned)) {
    write_err(fmt::format("unknown option: {}\n\n{}\n", unknown->argument, USAGE));
    return 2;
  }
  Invocation inv;
  inv.options = std::move(std::get<ParsedCommand>(scanned));
  auto& positionals = inv.options.positionals;
  // Options with no positional, such as `backup --json`, also print usage to stdout with status 2.
  if (positionals.empty()) {
    write_out(fmt::format("{}\n", USAGE));
    return 2;
  }
  inv.subcommand = positionals.front();
  inv.args.assign(positionals.begin() + 1, positionals.end());
  // Stdin is read before the --json check and the lookup, so those errors come after it has been
  // consumed.
  if (inv.options.password_stdin) inv.lines = ZUB_TRY(prompt::stdin_lines());
  const std::string& sub = inv.subcommand;
  // This runs before the name lookup, so even an unknown subcommand with --json gets this error,
  // not the usage text.
  if (inv.options.json && sub != "run" && sub != "init" && sub != "list")
    return zub::Error::invalid_input("--json works with backup init, run and list");
  // Set before the handler runs, so all output it writes sees the setting.
  JSON_STDOUT.store(inv.options.json);

  for (const auto& s : SUBCOMMANDS) {
    if (sub != s.name) continue;
    // The count is checked before the null handler, so a wrong count is reported first.
    ZUB_TRY(check_count(s, inv.args.size()));
    if (s.handler == nullptr)
      return zub::Error::unsupported(fmt::format("zub backup {} is not part of this build yet", sub));
    return s.handler(inv);
  }
  // No name matched: usage goes to stderr with status 2.
  write_err(fmt::format("{}\n", USAGE));
  return 2;
}
