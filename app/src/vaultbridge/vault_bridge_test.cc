/*
 * Tests run_vault against a FakeProgram that plays the helper through ZUB_VAULT_BIN, with the app
 * folder in a temporary directory and a fixed archiver path, so the expected arguments are known
 * exactly. A table of output shapes covers every branch that picks a result or an error.
 * helper_error_text and output_excerpt are also tested directly, with their edge cases.
 */
#include "vaultbridge/vault_bridge.h"

#include <gtest/gtest.h>

#include "util/process/testing.h"

namespace vaultbridge {
namespace {

using zub::process::testing::FakeProgram;
using zub::process::testing::Rule;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;

// Members are built in order, so the temporary folder and the fake program exist before the
// environment variables point at their paths. The variables are restored first when a VaultWorld
// is destroyed.
struct VaultWorld {
  TempDir app;
  FakeProgram vault{"zub-vault"};
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv vault_env{"ZUB_VAULT_BIN", vault.path()};
  ScopedEnv zub_env{"ZUB_BIN", "/opt/zub/bin/zub"};
};

// This is 500 letters between two leading spaces and a newline: not JSON, and with no line
// starting with "{". The excerpt, trimmed and cut, is exactly 200 'a'.
const std::string kJunk = "  " + std::string(250, 'a') + std::string(250, 'b') + "\n";

struct Shape {
  const char* name;
  Rule rule;
  // An empty value marks a case that must fail, so a success case cannot expect empty text.
  std::string value;  // the result as compact text, or empty for a failure
  std::string error;
};

TEST(RunVault, ReadsEveryOutputShape) {
  const std::vector<Shape> shapes = {
      {"log line, then the object", {.out = "opening the vault\n{\"state\": \"ready\"}\n"}, R"({"state":"ready"})", ""},
      {"one object over several lines", {.out = "{\n  \"a\": 1,\n  \"b\": [true]\n}\n"}, R"({"a":1,"b":[true]})", ""},
      {"two object lines: the last", {.out = "{\"n\": 1}\n{\"n\": 2}\n"}, R"({"n":2})", ""},
      {"a broken '{' line after a valid one", {.out = "{\"n\": 1}\r\n{ not json\n"}, R"({"n":1})", ""},
      {"500 characters of junk", {.out = kJunk}, "",
       "the vault helper printed something the app could not read: " + std::string(200, 'a')},
      {"nothing on stdout, a line on stderr", {.err = "  the vault is busy  \n"}, "",
       "the vault helper printed no result. It said: the vault is busy"},
      {"nothing at all", {}, "", "the vault helper finished but printed nothing"},
      {"exit 1: the last error line", {.out = "{\"n\": 1}\n", .err = "error: one\nerror: two\nafter\n", .exit_code = 1},
       "", "two"},
      {"exit 1 without error lines: the last line with text", {.err = "first\n  second  \n\n", .exit_code = 1}, "",
       "second"},
      {"ended by a signal", {.out = "{\"n\": 1}\n", .err = "error: killed while saving\n", .signal = 9}, "",
       "killed while saving"},
      {"exit 1, silent", {.exit_code = 1}, "", "the vault helper stopped without saying why"},
  };
  for (const auto& s : shapes) {
    // Each shape gets a fresh VaultWorld, so no rule or recorded call carries over to the next
    // shape.
    VaultWorld w;
    w.vault.add(s.rule);
    auto r = run_vault({"status"});
    if (s.value.empty()) {
      ASSERT_FALSE(r.ok()) << s.name;
      EXPECT_EQ(r.error().message(), s.error) << s.name;
    } else {
      ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().message();
      EXPECT_EQ(r->dump(), s.value) << s.name;
    }
  }
}

TEST(RunVault, SendsTheFixedArgumentsAndTheSecretsAsLines) {
  VaultWorld w;
  w.vault.add({.out = "{\"recovery_key\": \"k\", \"warning\": \"\"}\n"});
  ASSERT_TRUE(run_vault({"create"}, {"pass word", "pass word"}).ok());
  const auto calls = w.vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The three fixed options with their values come first, in this order, followed by the command
  // word.
  const std::vector<std::string> want = {"--repo",     w.app / "vault-data", "--zub", "/opt/zub/bin/zub",
                                         "--settings", w.app / "vault-settings.json", "create"};
  EXPECT_EQ(calls[0].args(), want);
  EXPECT_EQ(calls[0].input, "pass word\npass word\n");
}

TEST(RunVault, RefusesALineBreakInASecretBeforeAnythingStarts) {
  for (const char* bad : {"a\nb", "a\rb", "abc\r\n"}) {
    VaultWorld w;
    w.vault.add({.out = "{}\n"});
    auto r = run_vault({"unlock"}, {bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The password cannot contain a line break.");
    // No recorded call proves the bad secret was refused before any process started.
    EXPECT_TRUE(w.vault.calls().empty());
  }
}

TEST(RunVault, AMissingProgramNamesItsPath) {
  TempDir app;
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv vault_env{"ZUB_VAULT_BIN", "/nonexistent/zub-vault"};
  auto r = run_vault({"status"});
  ASSERT_FALSE(r.ok());
  // The message is the start failure's reason with "could not start" and the path in front of it.
  EXPECT_EQ(r.error().message(), "could not start /nonexistent/zub-vault: No such file or directory (os error 2)");
  EXPECT_EQ(vault_path(), "/nonexistent/zub-vault");
}

TEST(HelperErrorText, PicksAndShapesTheMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nerror: one\nb\nerror: two\r\nc\n", "two"},
      {"error:error: both go", "both go"},
      {"error: error: only the first", "error: only the first"},
      {" error: not at the start\n", "error: not at the start"},
      {"plain\n   \n", "plain"},
      {"", "the vault helper stopped without saying why"},
      {" \r\n\t\n", "the vault helper stopped without saying why"},
      {"error: the relay refused the request (HTTP 503)",
       "The ZUB connection service is closed or restarting right now. Try again in a few minutes."},
      {"error: HTTP 502\nerror: later", "later"},
      {"error: Could not connect to the public service: timed out",
       "Could not reach the ZUB connection service. Check your internet connection and try again."},
      {"error: could not connect to the public service", "could not connect to the public service"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(helper_error_text(in), want) << in;
}

TEST(OutputExcerpt, CountsScalarsAndReplacesBadBytes) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  // 300 two-byte "é" are cut at 200 scalar values, which is 400 bytes.
  EXPECT_EQ(output_excerpt(accents).size(), 400u);
  // The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(output_excerpt("  ab\xFF  "), "ab\xEF\xBF\xBD");
  EXPECT_EQ(output_excerpt(" \n "), "");
  // nothing is trimmed after the cut
  EXPECT_EQ(output_excerpt(std::string(199, 'x') + " y"), std::string(199, 'x') + " ");
}

}  // namespace
}  // namespace vaultbridge
