/*
 * Implements the option scan. Each argument is tried in turn against the two-member flag, the flag
 * table, the --file path option and the numeric options, then it becomes an unknown option or a
 * positional, and the first match wins. Numeric options take the next argument through
 * zub::parse_u64, and some are scaled or clamped as they are stored. An unrecognised argument
 * starting with a dash returns at once, so no later argument is examined.
 */
#include "backup/options.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "util/text.h"

namespace backup {

namespace {

constexpr std::uint64_t SECS_PER_HOUR = 3600;

// Maps an exact flag spelling to the bool it sets through a table of member pointers, so adding a
// flag is one table row; anything else gives null.
bool* flag_of(ParsedCommand& c, std::string_view arg) {
  struct Flag {
    std::string_view name;
    bool ParsedCommand::*member;
  };
  static constexpr Flag flags[] = {
      {"--json", &ParsedCommand::json},           {"--read-all", &ParsedCommand::read_all},
      {"--timings", &ParsedCommand::timings},     {"--vss", &ParsedCommand::vss},
      {"--usn-check", &ParsedCommand::usn_check}, {"--usn", &ParsedCommand::usn},
      {"--acls", &ParsedCommand::acls},           {"--read-data", &ParsedCommand::read_data},
      {"--dry-run", &ParsedCommand::dry_run},     {"--prune", &ParsedCommand::prune},
      {"--mirror", &ParsedCommand::mirror},       {"--full", &ParsedCommand::full},
      {"--recovery", &ParsedCommand::recovery},   {"--password-stdin", &ParsedCommand::password_stdin},
  };
  for (const auto& f : flags)
    if (f.name == arg) return &(c.*f.member);
  return nullptr;
}

std::uint64_t* count_of(ParsedCommand& c, std::string_view arg) {
  if (arg == "--keep-last") return &c.keep.last;
  if (arg == "--keep-hourly") return &c.keep.hourly;
  if (arg == "--keep-daily") return &c.keep.daily;
  if (arg == "--keep-weekly") return &c.keep.weekly;
  if (arg == "--keep-monthly") return &c.keep.monthly;
  if (arg == "--keep-yearly") return &c.keep.yearly;
  if (arg == "--sample") return &c.sample;
  return nullptr;
}

}  // namespace

zub::Result<std::variant<ParsedCommand, UnknownOption>> scan_options(const std::vector<std::string>& args) {
  ParsedCommand c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Checked ahead of the table because it sets two members, vss_fallback and vss.
    if (arg == "--vss-fallback") {
      c.vss_fallback = true;
      c.vss = true;
      continue;
    }
    if (bool* flag = flag_of(c, arg)) {
      *flag = true;
      continue;
    }
    if (arg == "--file") {
      // A trailing --file is an error; otherwise the next argument is taken whatever it looks
      // like, so `--file --acls` records the path `--acls`.
      if (i + 1 == args.size()) return zub::Error::invalid_input("--file needs a path");
      c.files.push_back(args[++i]);
      continue;
    }
    std::uint64_t* count = count_of(c, arg);
    if (count != nullptr || arg == "--grace" || arg == "--max-waste" || arg == "--seed") {
      // A missing value and an unparsable one give the same message, and the value is consumed
      // only once it parsed.
      const auto number = i + 1 < args.size() ? zub::parse_u64(args[i + 1]) : std::nullopt;
      if (!number) return zub::Error::invalid_input(fmt::format("{} needs a number", arg));
      ++i;
      if (count != nullptr) {
        *count = *number;
      } else if (arg == "--grace") {
        // Hours to seconds, saturating instead of wrapping: 2 becomes 7200, while any count above
        // max/3600, such as 5124095576030432, becomes the maximum.
        c.prune_settings.grace_secs = *number > std::numeric_limits<std::uint64_t>::max() / SECS_PER_HOUR
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : *number * SECS_PER_HOUR;
      } else if (arg == "--max-waste") {
        // Clamped before narrowing, so a huge number becomes 100 rather than its truncated low 32
        // bits.
        c.prune_settings.max_waste_percent = static_cast<std::uint32_t>(*number > 100 ? 100 : *number);
      } else {
        c.seed = *number;
      }
      continue;
    }
    // Any other argument starting with '-' ends the scan here, including "-" and "--"; an empty
    // argument is kept as a positional.
    if (arg.starts_with("-")) return std::variant<ParsedCommand, UnknownOption>(UnknownOption{arg});
    c.positionals.push_back(arg);
  }
  return std::variant<ParsedCommand, UnknownOption>(std::move(c));
}

}  // namespace backup
