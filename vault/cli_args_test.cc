/*
 * Table-driven checks of parse_args: valid lines with options before, after or between
 * positionals, each usage-error reason, and help asked for alone or at the end of a full command.
 */
#include "vault/cli_args.h"

#include <gtest/gtest.h>

namespace zub::vault::cli {
namespace {

TEST(CliArgs, ParsesCommandsWithOptionsAnywhere) {
  // Each case gives argv, the $ZUB_BIN value and the full expected Args, with unset fields at
  // their defaults.
  struct Case {
    std::vector<std::string> argv;
    std::string zub_bin;
    Args want;
  };
  // The cases cover the --zub, $ZUB_BIN and "zub" precedence, the "--name=value" form, a search
  // with no query, "--" letting a query start with '-', and --format given before the command.
  const Case cases[] = {
      {{"--repo", "/r", "serve"}, "", {.repo = "/r", .zub = "zub", .command = "serve"}},
      {{"serve", "--repo", "/r"}, "/env/zub", {.repo = "/r", .zub = "/env/zub", .command = "serve"}},
      {{"--zub=/z", "--repo=/r", "check"}, "/env/zub", {.repo = "/r", .zub = "/z", .command = "check"}},
      {{"--repo", "/r", "search"}, "", {.repo = "/r", .zub = "zub", .command = "search", .query = ""}},
      {{"--repo", "/r", "search", "two words"}, "", {.repo = "/r", .zub = "zub", .command = "search", .query = "two words"}},
      {{"--repo", "/r", "search", "--", "-dash"}, "", {.repo = "/r", .zub = "zub", .command = "search", .query = "-dash"}},
      {{"--repo", "/r", "import", "a.json"}, "", {.repo = "/r", .zub = "zub", .command = "import", .file = "a.json"}},
      {{"--repo", "/r", "get", "abc"}, "", {.repo = "/r", .zub = "zub", .command = "get", .id = "abc"}},
      {{"--repo", "/r", "export", "abc", "out.md"},
       "",
       {.repo = "/r", .zub = "zub", .command = "export", .id = "abc", .destination = "out.md", .format = "markdown"}},
      {{"--format", "json", "--repo", "/r", "export", "abc", "out.json"},
       "",
       {.repo = "/r", .zub = "zub", .command = "export", .id = "abc", .destination = "out.json", .format = "json"}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse_args(c.argv, c.zub_bin);
    // On a failure the message names the case by its last argument and prints the usage error's
    // text.
    ASSERT_TRUE(std::holds_alternative<Args>(p)) << c.argv.back() << ": " << std::get<UsageError>(p).text;
    const Args& a = std::get<Args>(p);
    EXPECT_EQ(a.repo, c.want.repo);
    EXPECT_EQ(a.zub, c.want.zub);
    EXPECT_EQ(a.command, c.want.command);
    EXPECT_EQ(a.file, c.want.file);
    EXPECT_EQ(a.query, c.want.query);
    EXPECT_EQ(a.id, c.want.id);
    EXPECT_EQ(a.destination, c.want.destination);
    EXPECT_EQ(a.format, c.want.format);
  }
}

TEST(CliArgs, UsageErrors) {
  // Each reason is looked for as text after "zub-vault: error: ", so the choice lists that follow
  // an invalid value need not be spelled out.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the following arguments are required: --repo, command"},
      {{"serve"}, "the following arguments are required: --repo"},
      {{"--repo", "/r"}, "the following arguments are required: command"},
      {{"--repo"}, "argument --repo: expected one argument"},
      {{"--repo", "/r", "destroy"}, "argument command: invalid choice: 'destroy'"},
      {{"--repo", "/r", "serve", "extra"}, "unrecognized arguments: extra"},
      {{"--repo", "/r", "--password", "x", "init"}, "unrecognized arguments: --password"},
      {{"--repo", "/r", "get"}, "the following arguments are required: id"},
      {{"--repo", "/r", "import"}, "the following arguments are required: file"},
      {{"--repo", "/r", "export", "abc"}, "the following arguments are required: destination"},
      {{"--repo", "/r", "export", "abc", "o", "--format", "pdf"}, "argument --format: invalid choice: 'pdf'"},
      {{"--repo", "/r", "search", "--format", "json"}, "unrecognized arguments: --format json"},
  };
  for (const auto& [argv, reason] : cases) {
    const Parsed p = parse_args(argv, "");
    ASSERT_TRUE(std::holds_alternative<UsageError>(p)) << reason;
    const std::string& text = std::get<UsageError>(p).text;
    // Every usage error begins with the usage line and has the reason on a line after it.
    EXPECT_EQ(text.rfind("usage: zub-vault ", 0), 0u) << text;
    EXPECT_NE(text.find("\nzub-vault: error: " + reason), std::string::npos) << text;
  }
}

TEST(CliArgs, HelpNamesEveryCommandAndOption) {
  // Help is found both as the only argument and after a complete command, where it stops the scan.
  for (const auto& argv : {std::vector<std::string>{"-h"}, {"--repo", "/r", "init", "--help"}}) {
    const Parsed p = parse_args(argv, "");
    ASSERT_TRUE(std::holds_alternative<Help>(p));
    const std::string& t = std::get<Help>(p).text;
    // The needles come from the fixed description, the --repo option, several command help lines
    // and the bare "export" name, which has no help text.
    for (const char* needle : {"ZUB encrypted conversation vault (local prototype)",
                               "Dedicated ZUB conversation repository: folder or s3://bucket/prefix",
                               "Create vault; display recovery key in this terminal only", "Run stdio MCP server",
                               "Decrypt and verify all backup data", "export"}) {
      EXPECT_NE(t.find(needle), std::string::npos) << needle;
    }
  }
}

}  // namespace
}  // namespace zub::vault::cli
