/*
 * Checks that cli::command_word finds a control word only where it is the first argument that is
 * no option's value. Also checks that parse_control fills ControlArgs with its defaults, or yields
 * the exact usage text for each kind of bad line.
 */
#include "vault/control_args.h"

#include <gtest/gtest.h>

#include "vault/relay_http.h"

namespace zub::vault::control {
namespace {

using Argv = std::vector<std::string>;

// Each pair is a command line and whether its word is a control word. An option's value is
// skipped: "--repo status" makes "search" the word, "--zub connect" makes "serve" the word, and
// "--format json" makes "export" the word. An empty line or one with options only has no control
// word.
TEST(Routing, TheCommandWordIsTheFirstArgumentThatIsNoOptionValue) {
  const std::pair<Argv, bool> cases[] = {
      {{"--repo", "status", "search", "x"}, false},  // "status" is the folder's name
      {{"--repo", "/r", "search", "status"}, false},  // a search for the word
      {{"search", "status", "--repo", "/r"}, false},
      {{"--repo", "/r", "--zub", "connect", "serve"}, false},
      {{"--repo=/r", "--format", "json", "export", "status", "out"}, false},
      {{"--repo", "/r", "serve"}, false},
      {{"--origin", "https://o", "connect"}, true},
      {{"--settings", "s.json", "--repo", "/r", "--zub", "/z", "codex-status"}, true},
      {{"import-file", "/path"}, true},
      {{"--repo=/r", "status"}, true},
      {{"--", "status"}, true},
      {{"--repo", "/r"}, false},
      {{}, false},
  };
  for (const auto& [argv, is_control] : cases) {
    EXPECT_EQ(is_control_word(cli::command_word(argv)), is_control) << ::testing::PrintToString(argv);
  }
}

TEST(ControlArgs, OptionsInAnyOrderAroundTheWord) {
  // The "--settings=/s.json" form is taken like a separate value. Without --origin, origin is
  // relay::default_origin(), and without a second positional, file stays empty.
  const auto p = parse_control({"status", "--zub", "/z", "--settings=/s.json", "--repo", "/r"});
  ASSERT_TRUE(std::holds_alternative<ControlArgs>(p)) << std::get<cli::UsageError>(p).text;
  const auto& a = std::get<ControlArgs>(p);
  EXPECT_EQ(a.repo, "/r");
  EXPECT_EQ(a.zub, "/z");
  EXPECT_EQ(a.settings, "/s.json");
  EXPECT_EQ(a.origin, relay::default_origin());
  EXPECT_EQ(a.command, "status");
  EXPECT_EQ(a.file, "");

  // Options may also follow the word and its file.
  const auto f = parse_control({"--repo", "/r", "--zub", "/z", "import-file", "/in.json", "--origin", "https://o"});
  ASSERT_TRUE(std::holds_alternative<ControlArgs>(f));
  EXPECT_EQ(std::get<ControlArgs>(f).file, "/in.json");
  EXPECT_EQ(std::get<ControlArgs>(f).origin, "https://o");
}

TEST(ControlArgs, UsageErrors) {
  // The reasons follow parse_control's order of checks. "-h" and "--password" are unknown options
  // here, not a help request or a secret, and a trailing "--zub" lacks its value.
  const std::pair<Argv, std::string> cases[] = {
      {{"status"}, "the following arguments are required: --repo, --zub"},
      {{"--zub", "/z", "lock"}, "the following arguments are required: --repo"},
      {{"--repo", "/r", "--zub", "/z", "--settings", "/s"}, "the following arguments are required: command"},
      {{"--repo", "/r", "--zub", "/z", "destroy"}, "argument command: invalid choice: 'destroy' (choose from "
                                                   "'codex-connect', 'codex-status', 'connect', 'create', 'files', "
                                                   "'health', 'import-file', 'lock', 'status', 'unlock')"},
      {{"--repo", "/r", "--zub", "/z", "status", "a", "b"}, "unrecognized arguments: b"},
      {{"--repo", "/r", "--zub", "/z", "--password", "x", "unlock"}, "unrecognized arguments: --password"},
      {{"--repo", "/r", "--zub", "/z", "-h", "status"}, "unrecognized arguments: -h"},
      {{"--repo", "/r", "status", "--zub"}, "argument --zub: expected one argument"},
  };
  for (const auto& [argv, reason] : cases) {
    const auto p = parse_control(argv);
    ASSERT_TRUE(std::holds_alternative<cli::UsageError>(p)) << reason;
    // The whole text is compared, so kUsage and the error prefix in control_args.cc must match
    // this string byte for byte, including both line feeds.
    EXPECT_EQ(std::get<cli::UsageError>(p).text,
              "usage: zub-vault --repo REPO --zub ZUB [--settings SETTINGS] [--origin ORIGIN] "
              "{codex-connect,codex-status,connect,create,files,health,import-file,lock,status,unlock} [file]\n"
              "zub-vault: error: " + reason + "\n");
  }
}

}  // namespace
}  // namespace zub::vault::control
