/*
 * Runs the program's command line: main_entry turns argv into strings and calls run, which sends
 * "backup" with its remaining arguments to backup_cmd_run and otherwise parses the arguments,
 * checks the path count of the named command and calls that command's function. A usage problem
 * prints its message and the usage text and exits 2. An error returned from run is printed as
 * "error: " followed by its text, each line escaped, and exits 1. collect_inputs tells whether an
 * input path is something other than the archive itself.
 */
#include <cstdio>

#include <fmt/format.h>

#include "backup/cmd.h"
#include "backup/storage/remote.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "options/options.h"
#include "transform/quiet.h"
#include "util/platform.h"
#include "util/text.h"

namespace cli {

namespace {

void print_err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// An error's text as it may reach a terminal: every line with its control
// characters escaped, whatever Part made it (a usage text keeps its lines).
std::string shown_lines(std::string_view text) {
  std::string out;
  for (std::size_t i = 0;;) {
    // find gives npos when no newline is left; clamping it to the size makes the last piece run to
    // the end and stops the loop, so an empty text yields one empty piece.
    const std::size_t j = std::min(text.find('\n', i), text.size());
    out += zub::display_text(text.substr(i, j - i));
    if (j == text.size()) break;
    out += '\n';
    i = j + 1;
  }
  return out;
}

int usage_failure(const std::string& message) {
  print_err(fmt::format("{}\n\n{}\n", message, USAGE));
  return 2;
}

zub::Error path_count(const std::string& command, int count) {
  return zub::Error::invalid_input(fmt::format("'{}' expects {} path(s)\n\n{}", command, count, USAGE));
}

}  // namespace

// Returns false only when the input resolves to the archive's canonical path. The cheap
// last-component comparison runs first, so realpath is called only when the names match. A failed
// realpath counts as a distinct input.
bool collect_inputs(const std::string& archive_canonical, const std::string& input_source) {
  const auto last = [](const std::string& p) {
    std::string_view v(p);
    while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    const auto slash = v.rfind('/');
    return slash == std::string_view::npos ? v : v.substr(slash + 1);
  };
  if (last(input_source) != last(archive_canonical)) return true;
  const auto canonical = zub::platform::current().realpath(input_source);
  return !(canonical.ok() && canonical.value() == archive_canonical);
}

zub::Result<int> run(std::span<const std::string> args) {
  if (args.empty()) return usage_failure("missing command");
  if (args[0] == "backup") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto status = backup_cmd_run(rest);
    // the report comes first, so an error message is the last line a user sees
    backup::storage::report_requests(stderr);
    return status;
  }
  auto parsed = parse(args);
  if (auto* failure = std::get_if<UsageFailure>(&parsed)) return usage_failure(failure->message);
  const Cli& cli = std::get<Cli>(parsed);
  const auto n = cli.paths.size();
  const std::string& c = cli.command;

  struct Fixed {
    const char* name;
    int paths;
  };
  // Commands that take an exact number of paths. "estimate" takes one or two, so it is marked
  // known here and checked separately below.
  static constexpr Fixed fixed_counts[] = {{"c", 2}, {"a", 2}, {"x", 2}, {"t", 1}, {"l", 1},
                                           {"zip", 2}, {"bench", 1}, {"probe", 1}};
  bool known = c == "estimate";
  for (const auto& f : fixed_counts) {
    if (c != f.name) continue;
    known = true;
    if (n != static_cast<std::size_t>(f.paths)) return path_count(c, f.paths);
  }
  // An unknown command prints only the usage text, with no message.
  if (!known) {
    print_err(fmt::format("{}\n", USAGE));
    return 2;
  }
  if (c == "estimate" && (n == 0 || n > 2))
    return zub::Error::invalid_input(fmt::format(
        "'estimate' expects a folder or archive, and optionally where the result goes\n\n{}", USAGE));

  if (c == "c" || c == "a") return pack_command(cli, c == "a");
  if (c == "x" || c == "t") return extract_command(cli, c == "t");
  if (c == "l") return list_command(cli);
  if (c == "zip") return zip_command(cli);
  if (c == "estimate") return estimate_command(cli);
  if (c == "bench") return bench_command(cli);
  // Only "probe" can reach here, since every other known command has returned above.
  return probe_command(cli);
}

int main_entry(int argc, char** argv) {
  transform::install_panic_filter();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto status = run(args);
  if (!status.ok()) {
    print_err(fmt::format("error: {}\n", shown_lines(status.error().display())));
    return 1;
  }
  return status.value();
}

}  // namespace cli
