// The option scan of `zub backup`: every option is accepted with every
// subcommand, options and positionals come in any order, a value option takes
// the next argument whatever it looks like, and nothing matches but the exact
// spelling (no short forms, no "--opt=value", no "--" marker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace backup {

// The keep counts of forget, newest rule first; 0 means no rule.
struct KeepCounts {
  std::uint64_t last = 0;
  std::uint64_t hourly = 0;
  std::uint64_t daily = 0;
  std::uint64_t weekly = 0;
  std::uint64_t monthly = 0;
  std::uint64_t yearly = 0;
};

// The settings of prune (and of forget --prune).
struct PruneSettings {
  std::uint64_t grace_secs = 86400;     // --grace HOURS: HOURS x 3600, saturating
  std::uint32_t max_waste_percent = 5;  // --max-waste: values above 100 become 100
  bool dry_run = false;
};

// Everything the scan fills; each member starts at its default.
struct ParsedCommand {
  std::vector<std::string> positionals;  // the subcommand first, then its arguments
  std::vector<std::string> files;        // --file PATH, in the order given
  bool json = false;
  bool read_all = false;
  bool timings = false;
  bool vss = false;  // also set by --vss-fallback
  bool vss_fallback = false;
  bool usn_check = false;
  bool usn = false;
  bool acls = false;
  bool read_data = false;
  bool dry_run = false;
  bool prune = false;
  bool mirror = false;
  bool full = false;
  bool recovery = false;
  bool password_stdin = false;
  KeepCounts keep;
  PruneSettings prune_settings;
  std::uint64_t sample = 20;
  std::optional<std::uint64_t> seed;
};

// An argument that begins with "-" and is no option; the scan stops at it.
struct UnknownOption {
  std::string argument;
};

// Scans the arguments after `backup`. A bad or missing value is an
// invalid-input error ("--sample needs a number", "--file needs a path").
zub::Result<std::variant<ParsedCommand, UnknownOption>> scan_options(const std::vector<std::string>& args);

}  // namespace backup
