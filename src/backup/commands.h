// The subcommands of `zub backup` built so far, each called by backup_cmd_run
// after the option scan and its count check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/options.h"
#include "backup/secrets.h"
#include "util/error.h"

namespace backup {

// One parsed command on its way to a subcommand.
struct Invocation {
  ParsedCommand options;
  std::string subcommand;
  std::vector<std::string> args;  // the positionals after the subcommand
  SecretLines lines;              // with --password-stdin
};

// The invalid-input error "expected {} argument(s)" with the usage text, when
// `given` is not `wanted`.
zub::Result<void> expect_args(std::size_t given, std::size_t wanted);

zub::Result<int> init_command(const Invocation& inv);
zub::Result<int> list_command(const Invocation& inv);
zub::Result<int> add_password_command(const Invocation& inv);
zub::Result<int> run_command(const Invocation& inv);
zub::Result<int> restore_command(const Invocation& inv);
zub::Result<int> check_command(const Invocation& inv);
zub::Result<int> protect_command(const Invocation& inv);  // also `unprotect`
zub::Result<int> forget_command(const Invocation& inv);
zub::Result<int> prune_command(const Invocation& inv);
zub::Result<int> drill_command(const Invocation& inv);
zub::Result<int> copy_command(const Invocation& inv);

// The drill seed without --seed: wall-clock nanoseconds since 1970 in 64 bits,
// 0 before 1970.
std::uint64_t default_seed();

}  // namespace backup
