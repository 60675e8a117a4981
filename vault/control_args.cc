/*
 * Turns the control command line into a ControlArgs, or into a UsageError whose text is the usage
 * line, then "zub-vault: error: " and a reason. cli::scan_args splits the four options from the
 * positionals. parse_control then checks the command word, the count of positionals and the
 * required options, in that order, so the first failing check gives the reason. Last, it fills the
 * defaults for settings, origin and file.
 */
#include "vault/control_args.h"

#include <algorithm>
#include <optional>

#include "vault/relay_http.h"

namespace zub::vault::control {
namespace {

constexpr std::string_view kUsage =
    "usage: zub-vault --repo REPO --zub ZUB [--settings SETTINGS] [--origin ORIGIN] "
    "{codex-connect,codex-status,connect,create,files,health,import-file,lock,status,unlock} [file]\n";

cli::UsageError usage_error(const std::string& reason) {
  return {std::string(kUsage) + "zub-vault: error: " + reason + "\n"};
}

}  // namespace

bool is_control_word(std::string_view word) {
  return std::find(CONTROL.begin(), CONTROL.end(), word) != CONTROL.end();
}

std::variant<ControlArgs, cli::UsageError> parse_control(const std::vector<std::string>& argv) {
  auto scanned = cli::scan_args(argv, {"--repo", "--zub", "--settings", "--origin"}, false);
  if (const auto* reason = std::get_if<std::string>(&scanned)) return usage_error(*reason);
  const cli::Scanned& s = std::get<cli::Scanned>(scanned);
  std::optional<std::string> repo, zub, settings, origin;
  // The last branch takes every name the earlier ones miss, so only the four names given to
  // scan_args may appear; a repeated option keeps the value seen last.
  for (const auto& [name, value] : s.options) {
    (name == "--repo" ? repo : name == "--zub" ? zub : name == "--settings" ? settings : origin) = value;
  }
  // The word is checked before the required options, so a bad word is reported even when --repo or
  // --zub is missing too.
  if (!s.positionals.empty() && !is_control_word(s.positionals.front())) {
    return usage_error("argument command: invalid choice: '" + s.positionals.front() +
                       "' (choose from 'codex-connect', 'codex-status', 'connect', 'create', 'files', 'health', "
                       "'import-file', 'lock', 'status', 'unlock')");
  }
  // Positional 0 is the word and 1 the file; from index 2 on, all are joined with single spaces,
  // e.g. "status a b c" gives "b c".
  if (s.positionals.size() > 2) {
    std::string extra;
    for (std::size_t i = 2; i < s.positionals.size(); ++i) extra += (extra.empty() ? "" : " ") + s.positionals[i];
    return usage_error("unrecognized arguments: " + extra);
  }
  std::string missing;
  if (!repo) missing += ", --repo";
  if (!zub) missing += ", --zub";
  if (s.positionals.empty()) missing += ", command";
  // Each missing item adds a ", " prefix that substr(2) drops once: both options missing gives ",
  // --repo, --zub" and then "--repo, --zub"; only the word missing gives "command".
  if (!missing.empty()) return usage_error("the following arguments are required: " + missing.substr(2));
  ControlArgs a;
  a.repo = *repo;
  a.zub = *zub;
  a.settings = settings.value_or("");
  a.origin = origin ? *origin : std::string(relay::default_origin());
  a.command = s.positionals[0];
  if (s.positionals.size() == 2) a.file = s.positionals[1];
  return a;
}

}  // namespace zub::vault::control
