/*
 * Parses the zub-vault command line in two steps. scan_args splits the words into valued options
 * and positionals. parse_args then checks the command, its count of positionals and the --format
 * choice, and yields Args, Help or a UsageError whose text is the usage line plus the reason.
 * command_word finds the command word by itself, stepping over the values of valued options.
 */
#include "vault/cli_args.h"

#include <algorithm>
#include <array>
#include <optional>

namespace zub::vault::cli {
namespace {

// One row of the help; when help is empty the row gets no padding after the name.
struct Command {
  std::string_view name;
  std::string_view arguments;  // for the help
  std::string_view help;
};

// The order here is the order of the help lines, and parse_args accepts a command only if its name
// is listed here.
constexpr std::array<Command, 9> kCommands{{
    {"init", "", "Create vault; display recovery key in this terminal only"},
    {"unlock", "", "Remember an existing vault password in the OS credential store"},
    {"lock", "", "Remove the saved password; restart connected MCP clients afterwards"},
    {"serve", "", "Run stdio MCP server"},
    {"import", "file", "Import ChatGPT JSON, normalized JSON, Markdown or text"},
    {"search", "[query]", ""},
    {"get", "id", ""},
    {"export", "id destination [--format {json,markdown,original}]", ""},
    {"check", "", "Decrypt and verify all backup data"},
}};

constexpr std::string_view kUsage =
    "usage: zub-vault [-h] --repo REPO [--zub ZUB] {init,unlock,lock,serve,import,search,get,export,check} ...\n";

std::string help_text() {
  std::string t(kUsage);
  t += "\nZUB encrypted conversation vault (local prototype)\n\npositional arguments:\n";
  for (const Command& c : kCommands) {
    std::string line = "  " + std::string(c.name);
    if (!c.arguments.empty()) line += " " + std::string(c.arguments);
    if (!c.help.empty()) {
      // Pads the name column to 28 characters, or to one trailing space when it is already longer;
      // e.g. "  init" (6 characters) gets 22 spaces before its help.
      line.resize(std::max<std::size_t>(line.size() + 1, 28), ' ');
      line += c.help;
    }
    t += line + "\n";
  }
  t += "\noptions:\n"
       "  -h, --help           show this help message and exit\n"
       "  --repo REPO          Dedicated ZUB conversation repository: folder or s3://bucket/prefix\n"
       "  --zub ZUB            path of the zub program (default: $ZUB_BIN, else zub on the search path)\n";
  return t;
}

UsageError usage_error(const std::string& reason) {
  return {std::string(kUsage) + "zub-vault: error: " + reason + "\n"};
}

// How many positionals each command takes: at least, at most.
std::pair<std::size_t, std::size_t> arity(std::string_view c) {
  if (c == "import" || c == "get") return {1, 1};
  if (c == "search") return {0, 1};
  if (c == "export") return {2, 2};
  return {0, 0};
}

}  // namespace

std::variant<Scanned, std::string> scan_args(const std::vector<std::string>& argv,
                                             std::initializer_list<std::string_view> value_options,
                                             bool allow_help) {
  Scanned out;
  bool options_end = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      out.positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // Help stops the scan at once, so a mistake later on the line is never reported.
    if (allow_help && (a == "-h" || a == "--help")) {
      out.help = true;
      return out;
    }
    std::string name = a, value;
    bool has_value = false;
    // Only the long form splits at '=': "--repo=/r" gives name "--repo" and value "/r"; a short
    // option keeps any '=' in its name and then fails the lookup.
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (std::find(value_options.begin(), value_options.end(), name) == value_options.end()) {
      return "unrecognized arguments: " + a;
    }
    if (!has_value) {
      // The next word is refused as a value when it is longer than one character and starts with
      // '-'; so "--repo -" takes "-" as the value, while "--repo --zub" fails.
      if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
        return "argument " + name + ": expected one argument";
      }
      value = argv[++i];
    }
    out.options.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string command_word(const std::vector<std::string>& argv) {
  // This list includes options that parse_args does not accept, so a word after them is still
  // taken as their value.
  constexpr std::string_view kValued[] = {"--repo", "--zub", "--settings", "--origin", "--format"};
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // After "--" the next word is the command word, even if it starts with '-'.
    if (a == "--") return i + 1 < argv.size() ? argv[i + 1] : std::string();
    if (a.empty() || a[0] != '-' || a == "-") return a;
    // Skips the option's value; "--repo=/r" matches nothing here and skips nothing.
    if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) ++i;
  }
  return {};
}

Parsed parse_args(const std::vector<std::string>& argv, const std::string& zub_bin) {
  auto scanned = scan_args(argv, {"--repo", "--zub", "--format"}, true);
  if (const auto* reason = std::get_if<std::string>(&scanned)) return usage_error(*reason);
  const Scanned& s = std::get<Scanned>(scanned);
  if (s.help) return Help{help_text()};
  std::optional<std::string> repo, zub, format;
  // A repeated option keeps its last value; any other name must be --format, because scan_args
  // passes only the three known names.
  for (const auto& [name, value] : s.options) {
    (name == "--repo" ? repo : name == "--zub" ? zub : format) = value;
  }
  const std::vector<std::string>& positionals = s.positionals;
  if (positionals.empty()) {
    if (!repo) return usage_error("the following arguments are required: --repo, command");
    return usage_error("the following arguments are required: command");
  }
  Args args;
  args.command = positionals.front();
  // An unknown command is reported before a missing --repo, which is checked only after this.
  const bool known = std::any_of(kCommands.begin(), kCommands.end(),
                                 [&](const Command& c) { return c.name == args.command; });
  if (!known) {
    return usage_error("argument command: invalid choice: '" + args.command +
                       "' (choose from 'init', 'unlock', 'lock', 'serve', 'import', 'search', 'get', 'export', 'check')");
  }
  if (!repo) return usage_error("the following arguments are required: --repo");
  const auto [least, most] = arity(args.command);
  const std::size_t given = positionals.size() - 1;
  // Extras are listed from the first word past the allowed count; e.g. "serve a b" gives
  // "unrecognized arguments: a b".
  if (given > most) {
    std::string extra;
    for (std::size_t i = 1 + most; i < positionals.size(); ++i) extra += (extra.empty() ? "" : " ") + positionals[i];
    return usage_error("unrecognized arguments: " + extra);
  }
  if (given < least) {
    if (args.command == "import") return usage_error("the following arguments are required: file");
    if (args.command == "get") return usage_error("the following arguments are required: id");
    // Only export can reach this point, and it names both missing positionals when neither was
    // given.
    return usage_error(given == 0 ? "the following arguments are required: id, destination"
                                  : "the following arguments are required: destination");
  }
  if (format) {
    // --format belongs to export only; for any other command it is reported as an extra argument
    // together with its value.
    if (args.command != "export") return usage_error("unrecognized arguments: --format " + *format);
    if (*format != "json" && *format != "markdown" && *format != "original") {
      return usage_error("argument --format: invalid choice: '" + *format +
                         "' (choose from 'json', 'markdown', 'original')");
    }
    args.format = *format;
  }
  args.repo = *repo;
  // --zub wins over $ZUB_BIN, which wins over the plain name "zub".
  args.zub = zub ? *zub : (!zub_bin.empty() ? zub_bin : "zub");
  // The arity checks above make sure positionals[1] and [2] exist for the commands that read them.
  if (args.command == "import") args.file = positionals[1];
  if (args.command == "search" && given == 1) args.query = positionals[1];
  if (args.command == "get" || args.command == "export") args.id = positionals[1];
  if (args.command == "export") args.destination = positionals[2];
  return args;
}

}  // namespace zub::vault::cli
