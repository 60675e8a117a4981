// The real `zub-vault` program with the real archiver: the terminal commands
// and an MCP client (Python's standard library) saving, searching and reading
// a conversation. Commands that need the keychain run inside a private
// Secret Service session.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "util/keychain/testing.h"
#include "util/process/testing.h"
#include "vault/testing.h"

namespace zub::vault {
namespace {

using process::testing::TempDir;

// The program is taken from $ZUB_BUILD_DIR, else from a "build" folder relative to the working
// directory.
std::string vault_bin() {
  const char* build = std::getenv("ZUB_BUILD_DIR");
  return std::string(build ? build : "build") + "/zub-vault";
}

// Runs zub-vault in a session of its own, so there is no terminal to prompt
// on and passwords come from standard input.
process::Output run_vault(const std::vector<std::string>& args, std::string_view input = {},
                          std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  // The program path comes first as setsid's argument, the command-line arguments after it.
  std::vector<std::string> all = {vault_bin()};
  all.insert(all.end(), args.begin(), args.end());
  // setsid starts a new session without a controlling terminal; the 120-second timeout bounds a
  // hung run.
  auto r = process::run({.program = "/usr/bin/setsid", .args = all, .env = std::move(env)},
                        {.input = input, .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  // A failed run is recorded as a test failure above and yields an empty Output, so the caller's
  // checks fail instead of crashing.
  return r.ok() ? std::move(r).value() : process::Output{};
}

// Leftover workspaces of this test's temporary folder.
int workspaces_in(const std::string& dir) {
  int n = 0;
  // Counts entries whose names start with "zub-chat-"; a folder that cannot be opened counts as
  // zero.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("zub-chat-", 0) == 0;
    ::closedir(d);
  }
  return n;
}

class VaultProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips instead of failing when the real zub is absent or lacks the restore subcommand,
    // showing the message missing_subcommand returned.
    zub_ = testing::real_zub();
    if (zub_.empty()) GTEST_SKIP() << "the real zub is not built";
    if (const std::string missing = testing::missing_subcommand(zub_, "restore"); !missing.empty()) GTEST_SKIP() << missing;
  }
  std::string zub_;
};

TEST_F(VaultProgram, CommandLineFailuresWithoutAKeychain) {
  TempDir dir;
  const std::string repo = dir / "v";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string err;
  };
  // None of these cases may create the repository: mismatched or empty passwords fail before any
  // engine call, and bad usage fails before any prompt.
  const Case cases[] = {
      {{"--repo", repo, "--zub", zub_, "init"}, "password one\npassword two\n", 1, "Error: Passwords did not match.\n"},
      {{"--repo", repo, "--zub", zub_, "init"}, "\n\n", 1, "Error: Enter the vault password.\n"},
      // `unlock` and `lock` are control words: such lines run the control commands
      {{"--repo", repo, "--zub", zub_, "unlock"}, "\n", 1, "error: Enter the vault password.\n"},
      {{"--repo", repo, "bogus"}, "", 2, "zub-vault: error: argument command: invalid choice"},
      {{"init"}, "", 2, "zub-vault: error: the following arguments are required: --repo"},
  };
  for (const Case& c : cases) {
    const auto o = run_vault(c.args, c.input);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    // Checked after each case, so the folder made below is the first thing to appear at that path.
    EXPECT_NE(::access(repo.c_str(), F_OK), 0) << "the location was touched";
  }
  // With the folder in place, init must refuse with exit 1 without reading any input.
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  const auto exists = run_vault({"--repo", repo, "--zub", zub_, "init"}, "");
  EXPECT_EQ(exists.exit_code, 1);
  EXPECT_EQ(exists.err, "Error: Repository path already exists; use unlock for an existing vault.\n");
}

TEST_F(VaultProgram, InitWithAnUnreachableKeychainShowsTheRecoveryKeyAndSaysToRetryUnlock) {
  TempDir dir;
  // Pointing D-Bus at a socket path that does not exist makes the credential store unreachable
  // after the vault has been created.
  const auto o = run_vault({"--repo", dir / "v", "--zub", zub_, "init"}, "long password\nlong password\n",
                           {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}});
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_EQ(o.out.rfind("Recovery key \xE2\x80\x94 store this separately in your password manager:\n", 0), 0u) << o.out;
  // More than the heading line, so a key followed it.
  EXPECT_GT(o.out.size(), 70u);
  EXPECT_EQ(o.err,
            "Error: Vault was created, but its password could not be saved. Keep your recovery key and retry unlock.\n");
}

// Inside the keyring session started below.
TEST_F(VaultProgram, DISABLED_InSession) {
  // Disabled so that it runs only when CommandsAndMcpClientInAKeyringSession starts it inside the
  // keyring session with VAULT_TEST_DIR set.
  const std::string dir = std::getenv("VAULT_TEST_DIR");
  const std::string repo = dir + "/v";
  const auto init = run_vault({"--repo", repo, "--zub", zub_, "init"}, "long password\nlong password\n");
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_NE(init.out.find("\nVault created. Password saved in the OS credential store.\n"), std::string::npos);

  // The Python client gets a mode, the program, the repository and zub, and prints "ok" on
  // success; TMPDIR points at the test folder, where workspaces_in then looks for leftovers.
  const std::string client = testing::source_dir() + "/vault/testdata/mcp_client.py";
  auto mcp = process::run({.program = "/usr/bin/python3", .args = {client, "roundtrip", vault_bin(), repo, zub_},
                           .env = {{"TMPDIR", dir}}},
                          {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(mcp.ok());
  EXPECT_EQ(mcp->out, "ok\n") << mcp->err;
  EXPECT_EQ(workspaces_in(dir), 0);

  // check runs only when this zub has that subcommand; otherwise a note is printed instead of a
  // failure.
  if (testing::missing_subcommand(zub_, "check").empty()) {
    const auto check = run_vault({"--repo", repo, "--zub", zub_, "check"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, "{\n  \"ok\": true\n}\n");
  } else {
    std::printf("the real zub has no `zub backup check` yet; check not run\n");
  }
  const auto search = run_vault({"--repo", repo, "--zub", zub_, "search", "tomato"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_NE(search.out.find("\"title\": \"Gärtnerei plans\""), std::string::npos) << search.out;

  {
    // Writes a small Markdown file for the import command.
    std::FILE* f = std::fopen((dir + "/notes.md").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# Seed list\nbeans, peas\n", f);
    std::fclose(f);
  }
  const auto imported = run_vault({"--repo", repo, "--zub", zub_, "import", dir + "/notes.md"});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("\"coverage\": \"imported_export\""), std::string::npos) << imported.out;
  // The import result is an object whose first key is the list of conversations.
  EXPECT_EQ(imported.out.rfind("{\n  \"conversations\": [", 0), 0u) << imported.out;

  // `unlock` and `lock` are control words: these lines run the control commands
  const auto wrong = run_vault({"--repo", repo, "--zub", zub_, "unlock"}, "wrong password\n");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err.rfind("error: ZUB operation list failed", 0), 0u) << wrong.err;

  const auto lock = run_vault({"--repo", repo, "--zub", zub_, "lock"});
  EXPECT_EQ(lock.exit_code, 0) << lock.err;
  EXPECT_EQ(lock.out, "{\"message\": \"Locked. The saved password was removed; running operations may finish.\"}\n");
  // A second lock must give the same exit code and output as the first.
  const auto again = run_vault({"--repo", repo, "--zub", zub_, "lock"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, lock.out);

  // Runs the client's "locked" mode right after the saved password has been removed.
  auto locked = process::run({.program = "/usr/bin/python3", .args = {client, "locked", vault_bin(), repo, zub_},
                              .env = {{"TMPDIR", dir}}},
                             {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(locked.ok());
  EXPECT_EQ(locked->out, "ok\n") << locked->err;

  const auto unlock = run_vault({"--repo", repo, "--zub", zub_, "unlock"}, "long password\n");
  EXPECT_EQ(unlock.exit_code, 0) << unlock.err;
  EXPECT_EQ(unlock.out, "{\"message\": \"Unlocked. Windows will remember the password for this vault.\"}\n");
  {
    // a slow stand-in archiver on the same vault (same lock, same keychain item)
    process::testing::FakeProgram slow;
    // The fake archiver answers "backup list" with an empty snapshot list after sleeping 2
    // seconds.
    slow.add({.match = {"backup", "list"}, .out = R"({"snapshots":[]})", .sleep_s = 2});
    auto busy = process::run({.program = "/usr/bin/python3", .args = {client, "busy", vault_bin(), repo, slow.path()},
                              .env = {{"TMPDIR", dir}}},
                             {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy->out, "ok\n") << busy->err;
    // No workspace may be left behind, even with the slow archiver.
    EXPECT_EQ(workspaces_in(dir), 0);
  }
  const auto at = search.out.find("\"id\": \"");
  ASSERT_NE(at, std::string::npos) << search.out;
  // Takes the 64 characters after the first id key in the search output, the length of an
  // identifier from canonical.h.
  const std::string id = search.out.substr(at + 7, 64);
  const auto exported = run_vault({"--repo", repo, "--zub", zub_, "export", id, dir + "/out.md"});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_NE(exported.out.find("\"plaintext\": true"), std::string::npos) << exported.out;
  // onto an existing file: a failure, nothing on standard output
  const auto onto = run_vault({"--repo", repo, "--zub", zub_, "export", id, dir + "/out.md", "--format", "json"});
  EXPECT_EQ(onto.exit_code, 1);
  EXPECT_EQ(onto.out, "");
  EXPECT_EQ(onto.err.rfind("Error: ", 0), 0u);
}

// The prompts on a real terminal: typed passwords never appear on it.
TEST(VaultPrompt, TerminalEntriesAreNotEchoed) {
  // Skips when there is no tmux to host a real terminal.
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  const std::string sock = dir / "tmux.sock";
  // Runs tmux against a socket in the test folder, so the session is kept apart from any other
  // tmux server; a failed run yields empty text.
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock});
    auto r = process::run({.program = "/usr/bin/tmux", .args = args}, {.timeout = std::chrono::seconds(20)});
    return r.ok() ? r->out : std::string();
  };
  const auto screen = [&] { return tmux({"capture-pane", "-p", "-t", "t"}); };
  // Polls the pane up to 100 times at 100 ms, about 10 seconds, for the text to appear.
  const auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      ::usleep(100'000);
    }
    return false;
  };
  // A 160x20 session runs init with /bin/false as zub; the echo and the sleep keep the exit status
  // on screen for capture.
  tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "20",
        vault_bin() + " --repo " + (dir / "v") + " --zub /bin/false init; echo exit=$?; sleep 60"});
  ASSERT_TRUE(wait_for("New vault password:")) << screen();
  tmux({"send-keys", "-t", "t", "first-secret", "Enter"});
  ASSERT_TRUE(wait_for("Repeat password:")) << screen();
  // A different second entry makes init fail on the mismatch before /bin/false is ever run.
  tmux({"send-keys", "-t", "t", "other-secret", "Enter"});
  ASSERT_TRUE(wait_for("exit=")) << screen();
  const std::string shown = screen();
  EXPECT_NE(shown.find("Error: Passwords did not match."), std::string::npos) << shown;
  EXPECT_NE(shown.find("exit=1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("first-secret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("other-secret"), std::string::npos) << shown;
  // echo is back on for the shell that follows
  tmux({"send-keys", "-t", "t", "C-c", ""});
  tmux({"kill-server"});
  // The failed init must not have created the repository.
  EXPECT_NE(::access((dir / "v").c_str(), F_OK), 0);

  // the control unlock, typed at a terminal, hides its line too
  tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "20",
        vault_bin() + " --repo " + (dir / "v") + " --zub /bin/false --settings " + (dir / "s.json") +
            " unlock; echo exit=$?; sleep 60"});
  ::usleep(300'000);
  // The line is typed after a fixed 300 ms pause, because no prompt text is awaited here.
  tmux({"send-keys", "-t", "t", "typed-secret", "Enter"});
  ASSERT_TRUE(wait_for("exit=")) << screen();
  const std::string control = screen();
  EXPECT_NE(control.find("exit=1"), std::string::npos) << control;
  EXPECT_EQ(control.find("typed-secret"), std::string::npos) << control;
  tmux({"kill-server"});
}

TEST_F(VaultProgram, CommandsAndMcpClientInAKeyringSession) {
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home, dir;
  // Reruns this test binary inside a keyring session with its own home and keyring password, aimed
  // at the disabled test, which does the real work.
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password", "VaultProgram.DISABLED_InSession",
                                                        {{"VAULT_TEST_DIR", dir.path()}});
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  // Checks the inner run's summary, so the run passes only if exactly that one test ran and
  // passed.
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace zub::vault
