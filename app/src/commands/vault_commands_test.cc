/*
 * Tests the vault commands through testing::Page against fake programs. VaultWorld points
 * ZUB_VAULT_BIN at a fake zub-vault and puts a fake xdg-open first on PATH, inside a temporary app
 * folder, so each fake records its calls, input and arguments. The relay tests use vaultbridge's
 * FakeVault instead, which tracks live sessions and reports violations. The cases check that bad
 * arguments never start a process, that helper answers are reshaped or refused as the commands
 * document, and that the tray tooltip follows the session.
 */
#include <gtest/gtest.h>

#include "commands/testing.h"
#include "util/process/testing.h"
#include "vaultbridge/testing.h"
#include "vaultbridge/vault_bridge.h"

namespace commands {
namespace {

using zub::process::testing::FakeProgram;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;
using zub::process::testing::write_text;

// The tooltip while a session is live, compared byte for byte with the tray's recorded texts.
const char* const kConnected = "ZUB Backup \xC2\xB7 AI connected";

// Members are built in declaration order and destroyed in reverse, so each variable is restored
// before the fakes and the temporary folder go away; ZUB_BIN is /usr/bin/true so no real zub runs.
struct VaultWorld {
  TempDir app;
  FakeProgram vault{"zub-vault"};
  FakeProgram opener{"xdg-open"};
  ScopedEnv app_env{"ZUB_APP_DIR", app.path()};
  ScopedEnv vault_env{"ZUB_VAULT_BIN", vault.path()};
  ScopedEnv zub_env{"ZUB_BIN", "/usr/bin/true"};
  ScopedEnv path_env{"PATH", opener.dir() + ":" + std::getenv("PATH")};
};

TEST(VaultCommands, StatusGetsTheVaultFolderAndTheOrigin) {
  VaultWorld w;
  // The helper's "repo" is a decoy: status must replace it with the real vault folder in the same
  // position and append "origin" after "snapshots".
  w.vault.add({.out = "{\"state\": \"ready\", \"repo\": \"elsewhere\", \"message\": \"m\", \"snapshots\": 2}\n"});
  testing::Page page;
  EXPECT_EQ(page.call("vault_status").value,
            R"({"state":"ready","repo":")" + (w.app / "vault-data") + R"(","message":"m","snapshots":2,"origin":")" +
                vaultbridge::default_relay_origin() + R"("})");
  EXPECT_EQ(w.vault.calls().at(0).args().back(), "status");
}

TEST(VaultCommands, PasswordsAndPathsAreCheckedBeforeAnyProcess) {
  VaultWorld w;
  w.vault.add({.out = "{\"message\": \"fine\"}\n"});
  testing::Page page;
  struct Case {
    const char* command;
    Value args;
    const char* error;
  };
  // Every case must be refused inside the command itself; after the loop the fake helper must have
  // seen no call at all.
  const std::vector<Case> cases = {
      {"vault_create", {{"password", "correct horse"}, {"confirm", "correct hors3"}}, "The two passwords do not match."},
      {"vault_create", {{"password", "a\nb"}, {"confirm", "a\nb"}}, "The password cannot contain a line break."},
      {"vault_unlock", {{"password", "a\nb"}}, "The password cannot contain a line break."},
      {"vault_unlock", {{"password", "ab\r"}}, "The password cannot contain a line break."},
      {"vault_import", {{"path", "conversations.json"}}, "Choose a file to import."},
      {"vault_import", {{"path", "--repo=/tmp/x"}}, "Choose a file to import."},
      {"vault_import", {{"path", ""}}, "Choose a file to import."},
  };
  for (const auto& c : cases) EXPECT_EQ(page.call(c.command, c.args).error, c.error) << c.command;
  EXPECT_TRUE(w.vault.calls().empty());

  // Valid inputs then reach the helper, which gets passwords only on stdin, one per line, and the
  // import path only as an argument.
  ASSERT_TRUE(page.call("vault_create", {{"password", "pass word"}, {"confirm", "pass word"}}).ok);
  ASSERT_TRUE(page.call("vault_unlock", {{"password", "pass word"}}).ok);
  ASSERT_TRUE(page.call("vault_import", {{"path", "/home/u/chat export.json"}}).ok);
  const auto calls = w.vault.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].input, "pass word\npass word\n");
  EXPECT_EQ(calls[1].input, "pass word\n");
  EXPECT_EQ(calls[2].input, "");
  // Only the last two arguments are compared; the ones before them are not part of this check.
  const auto args = calls[2].args();
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"import-file", "/home/u/chat export.json"}));
}

TEST(VaultCommands, FilesOpenCreatesTheFolderAndShowsIt) {
  VaultWorld w;
  // A name with a space under a missing parent, so create_dirs must make the whole path and the
  // argument must stay one word.
  const std::string folder = w.app / "vault files/new";
  w.vault.add({.out = "{\"count\": 0, \"bytes\": 0, \"folder\": \"" + folder + "\"}\n"});
  testing::Page page;
  EXPECT_EQ(page.call("files_open").value, "null");
  // xdg-open is reaped on the pool after the reply, so the test polls up to 5 s (500 × 10 ms)
  // until the opener's one call is recorded as done.
  for (int i = 0; i < 500 && (w.opener.calls().empty() || !w.opener.calls()[0].done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto calls = w.opener.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{folder});
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(VaultCommands, FilesOpenRefusesAnAnswerThatIsNoFolder) {
  // Each answer fails a different check: no "folder" key, a number, not an object, a relative
  // path, an option-like word, and an empty string.
  const std::vector<std::string> answers = {
      "{\"count\": 0}", "{\"folder\": 5}", "[1]", "{\"folder\": \"relative/files\"}", "{\"folder\": \"-n\"}",
      "{\"folder\": \"\"}"};
  for (const auto& answer : answers) {
    VaultWorld w;
    w.vault.add({.out = answer + "\n"});
    testing::Page page;
    EXPECT_EQ(page.call("files_open").error, "The files folder is unknown.") << answer;
    EXPECT_TRUE(w.opener.calls().empty());
  }
  // A path that exists as a plain file passes every string check but fails in create_dirs, so the
  // OS error comes through instead of the generic message.
  VaultWorld w;
  write_text(w.app / "a file", "");
  w.vault.add({.out = "{\"folder\": \"" + (w.app / "a file") + "\"}\n"});
  testing::Page page;
  EXPECT_EQ(page.call("files_open").error, "File exists (os error 17)");
  EXPECT_TRUE(w.opener.calls().empty());
}

TEST(VaultCommands, RelayThroughThePage) {
  vaultbridge::testing::FakeVault v;
  testing::Page page;
  // Stopping with no session still answers true and sets the idle tooltip once.
  EXPECT_EQ(page.call("relay_stop").value, "true");
  EXPECT_EQ(page.tray.texts(), std::vector<std::string>{"ZUB Backup"});

  const auto started = page.call("relay_start", {{"origin", nullptr}});
  ASSERT_TRUE(started.ok) << started.error;
  // The fake's codes count up from CODE-0, so each relay_code call is seen as a fresh code in the
  // state.
  EXPECT_EQ(started.value, R"({"connected":true,"url":"https://relay.test/mcp/1","code":"CODE-0"})");
  EXPECT_EQ(page.call("relay_start").error, "Already connected. Disconnect first.");
  EXPECT_EQ(page.call("relay_state").value, started.value);
  EXPECT_EQ(page.call("relay_code").value, R"("CODE-1")");
  EXPECT_EQ(page.call("relay_state").value, R"({"connected":true,"url":"https://relay.test/mcp/1","code":"CODE-1"})");
  EXPECT_TRUE(page.dispatcher.relay_connected());

  // the lock runs only once the session's process has ended (the fake checks)
  EXPECT_EQ(page.call("vault_lock").value, R"({"message":"lock done"})");
  EXPECT_EQ(v.violations(), "");
  EXPECT_TRUE(v.live().empty());
  EXPECT_EQ(page.call("relay_state").value, R"({"connected":false,"url":"","code":""})");
  EXPECT_EQ(page.call("relay_code").error, "Not connected.");
  EXPECT_EQ(page.tray.texts(), (std::vector<std::string>{"ZUB Backup", kConnected, "ZUB Backup"}));

  // blank origins mean the default; others go unchanged, spaces and all
  for (const Value& origin : {Value(""), Value("   "), Value(" https://relay.example.test ")}) {
    ASSERT_TRUE(page.call("relay_start", {{"origin", origin}}).ok);
    EXPECT_EQ(page.call("relay_stop").value, "true");
  }
  const std::string calls = v.calls();
  const std::string def = "\"--origin\", \"" + vaultbridge::default_relay_origin() + "\", \"connect\"";
  std::size_t defaults = 0;
  // Each search restarts one past the previous hit; the null origin and the two blank ones make
  // three default connects, so the refused second start must have run no helper.
  for (std::size_t at = calls.find(def); at != std::string::npos; at = calls.find(def, at + 1)) ++defaults;
  EXPECT_EQ(defaults, 3u) << calls;
  // The origin with spaces must reach the helper exactly as the page sent it.
  EXPECT_NE(calls.find("\"--origin\", \" https://relay.example.test \", \"connect\""), std::string::npos) << calls;
}

TEST(VaultCommands, TheExitHookStopsTheSession) {
  vaultbridge::testing::FakeVault v;
  {
    testing::Page page;
    ASSERT_TRUE(page.call("relay_start").ok);
    EXPECT_EQ(v.live().size(), 1u);
    // on_exit ends the helper process but leaves the dispatcher's slot held, so the later start
    // below is still refused.
    page.dispatcher.on_exit();
    EXPECT_TRUE(v.live().empty());
    EXPECT_EQ(page.call("relay_start").error, "Already connected. Disconnect first.");
  }
}

}  // namespace
}  // namespace commands
