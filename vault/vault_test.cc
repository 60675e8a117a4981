/*
 * Tests Vault against a fake zub program and an in-memory keychain. They cover the control paths
 * of folder and bucket vaults, where the password comes from and which passwords are refused, and
 * the arguments, input and environment each child sees. They also check how non-zero exits, bad
 * output, a missing program, missing credentials and a time-out become error texts. Several tests
 * read the fake's call log to confirm that a failure stops before any child starts.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "util/keychain/testing.h"
#include "util/process/testing.h"
#include "vault/canonical.h"
#include "vault/constants.h"

namespace zub::vault {
namespace {

using keychain::testing::MemoryKeychain;
using nlohmann::json;
using process::testing::Call;
using process::testing::FakeProgram;
using process::testing::Rule;
using process::testing::ScopedEnv;
using process::testing::TempDir;

// Members are built in declaration order, so keys exists before use_keys installs it, and
// LOCALAPPDATA points into the temporary folder so bucket vaults keep their state there.
class VaultTest : public ::testing::Test {
 protected:
  // With the default given password the keychain is not consulted; passing nullopt forces a
  // keychain read.
  Vault folder_vault(std::optional<std::string_view> password = "correct horse") {
    auto v = Vault::make(dir / "vault-data", zub.path(), password);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return std::move(v).value();
  }
  Vault bucket_vault(std::optional<std::string_view> password = "correct horse") {
    auto v = Vault::make("s3://bucket/chats/", zub.path(), password);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return std::move(v).value();
  }

  TempDir dir;
  FakeProgram zub;
  MemoryKeychain keys;
  keychain::ScopedKeychain use_keys{keys};
  ScopedEnv local{"LOCALAPPDATA", dir / "local"};
};

TEST_F(VaultTest, ControlPathsOfAFolderVault) {
  const Vault v = folder_vault();
  EXPECT_EQ(v.repo(), dir / "vault-data");
  EXPECT_FALSE(v.is_remote());
  EXPECT_EQ(v.control(), dir / "vault-data");
  EXPECT_EQ(v.lock_path(), dir / "vault-data.chat-lock");
  EXPECT_EQ(v.state_dir(), dir / "vault-data.state");
}

TEST_F(VaultTest, ControlPathsOfABucketVault) {
  // The expected names use the location without its trailing slash, showing that make normalised
  // it first.
  const std::string hex = identifier("s3://bucket/chats");
  EXPECT_EQ(bucket_vault().control(), dir / ("local/ZUB-Talvo-Vault/state/" + hex));
  {
    // Unsetting LOCALAPPDATA lets XDG_STATE_HOME take over; the nested ScopedEnv objects are
    // undone in reverse order at the end of the block.
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    ScopedEnv xdg("XDG_STATE_HOME", dir / "xdg");
    EXPECT_EQ(bucket_vault().lock_path(), dir / ("xdg/ZUB-Talvo-Vault/state/" + hex + ".chat-lock"));
    // A relative XDG_STATE_HOME is skipped, so HOME decides the state_dir below.
    ScopedEnv relative_xdg("XDG_STATE_HOME", "relative");
    ScopedEnv home("HOME", dir / "home");
    // never the temporary folder, which the system cleans up
    EXPECT_EQ(bucket_vault().state_dir(), dir / ("home/.local/state/ZUB-Talvo-Vault/state/" + hex + ".state"));
  }
  // make refuses a bucket location with no prefix.
  EXPECT_FALSE(Vault::make("s3://bucket", zub.path()).ok());
}

TEST_F(VaultTest, PasswordRules) {
  Vault v = folder_vault(std::nullopt);
  auto none = v.password();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Vault is locked. Run the unlock command in a terminal first.");
  // An item stored with an empty value reads as locked, the same as no item at all.
  ASSERT_TRUE(keys.store(std::string(SERVICE), v.repo(), "", "l").ok());
  EXPECT_EQ(v.password().error().message(), "Vault is locked. Run the unlock command in a terminal first.");
  ASSERT_TRUE(keys.store(std::string(SERVICE), v.repo(), "from keychain", "l").ok());
  EXPECT_EQ(v.password().value().view(), "from keychain");
  // A CR, an LF inside the text, and a trailing LF are each refused.
  for (const char* bad : {"a\rb", "a\nb", "ab\n"}) {
    ASSERT_TRUE(keys.store(std::string(SERVICE), v.repo(), bad, "l").ok());
    EXPECT_EQ(v.password().error().message(), "Passwords cannot contain newlines.");
  }
  // the given password wins over the keychain
  EXPECT_EQ(folder_vault("given").password().value().view(), "given");
  // a failing keychain is its own error, never "locked"
  keys.fail = "The name org.freedesktop.secrets was not provided by any .service files";
  // The keychain's failure text reaches the caller unchanged, with no locked wording added.
  EXPECT_EQ(v.password().error().message(), keys.fail);
}

TEST_F(VaultTest, KeychainIsReadAfreshAtEveryRun) {
  zub.add({.out = R"({"snapshots":[]})"});
  Vault v = folder_vault(std::nullopt);
  ASSERT_TRUE(keys.store(std::string(SERVICE), v.repo(), "pw1", "l").ok());
  // Each engine call reads the keychain afresh, so removing the item between calls turns the
  // second call into kVaultLocked.
  ASSERT_TRUE(v.engine({"list", v.repo()}, true).ok());
  ASSERT_TRUE(keys.remove(std::string(SERVICE), v.repo()).ok());
  EXPECT_EQ(v.engine({"list", v.repo()}, true).error().message(), std::string(kVaultLocked));
  // Only one call is logged because the second run stops before a child starts.
  EXPECT_EQ(zub.calls().size(), 1u);
}

TEST_F(VaultTest, EngineArgvEnvironmentAndInput) {
  // Rules pick a reply by the leading arguments; the trailing line feed shows that JSON output
  // ending in a newline still parses.
  zub.add({.match = {"backup", "list"}, .out = R"({"kind":"backup-list","snapshots":[]})" "\n"});
  zub.add({.match = {"backup", "check"}, .out = "all fine\n"});
  // None of these values may reach the child: the three password variables are dropped and
  // ZUB_STATE_DIR is replaced.
  ScopedEnv p1("ZUB_PASSWORD", "leak1");
  ScopedEnv p2("ZUB_NEW_PASSWORD", "leak2");
  ScopedEnv p3("ZUB_RECOVERY_KEY", "leak3");
  ScopedEnv state("ZUB_STATE_DIR", "/elsewhere");
  // A folder vault leaves the environment's S3 variables alone.
  ScopedEnv aws("AWS_ACCESS_KEY_ID", "kept-for-folder-vaults");
  const Vault v = folder_vault();
  const auto listed = v.engine({"list", v.repo()}, true);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed.value(), json::parse(R"({"kind":"backup-list","snapshots":[]})"));
  const auto checked = v.engine({"check", v.repo(), "--read-data"});
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(checked.value(), json({{"ok", true}}));

  const auto calls = zub.calls();
  ASSERT_EQ(calls.size(), 2u);
  // --json is appended only for the structured call; the caller's arguments keep their order
  // between "backup" and --password-stdin.
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"backup", "list", v.repo(), "--password-stdin", "--json"}));
  EXPECT_EQ(calls[1].args(),
            (std::vector<std::string>{"backup", "check", v.repo(), "--read-data", "--password-stdin"}));
  for (const Call& c : calls) {
    EXPECT_EQ(c.input, "correct horse\n");
    EXPECT_EQ(c.env.count("ZUB_PASSWORD") + c.env.count("ZUB_NEW_PASSWORD") + c.env.count("ZUB_RECOVERY_KEY"), 0u);
    EXPECT_EQ(c.env.at("ZUB_STATE_DIR"), v.state_dir());
    EXPECT_EQ(c.env.at("AWS_ACCESS_KEY_ID"), "kept-for-folder-vaults");
    // The password travels only on standard input, never in an argument or an environment value.
    for (const auto& a : c.argv) EXPECT_EQ(a.find("correct horse"), std::string::npos);
    for (const auto& [k, val] : c.env) EXPECT_EQ(val.find("correct horse"), std::string::npos) << k;
  }
}

TEST_F(VaultTest, EveryNonZeroExitFails) {
  // Exit 3 fails even with well-formed JSON output, exit 1 carries standard error that must not
  // show, and SIGKILL shows as exit -9.
  struct Case {
    Rule rule;
    std::string text;
  } cases[] = {
      {{.out = R"({"kind":"backup-run","snapshot":{"seq":1}})", .exit_code = 3}, "ZUB operation run failed (exit 3)."},
      {{.err = "error: wrong password or recovery key\n", .exit_code = 1}, "ZUB operation run failed (exit 1)."},
      {{.out = "{}", .exit_code = 5}, "ZUB operation run failed (exit 5)."},
      {{.signal = SIGKILL}, "ZUB operation run failed (exit -9)."},
  };
  const Vault v = folder_vault();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeProgram fake;
    fake.add(c.rule);
    // Each case gets a fresh vault pointing at its own fake program; v only supplies the
    // repository path.
    auto v2 = Vault::make(v.repo(), fake.path(), "pw");
    const auto r = v2->engine({"run", v.repo(), "/src", "--read-all"}, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              c.text + " Nonzero backup exits may have saved a partial snapshot; inspect locally.");
    // the child's standard error is not shown
    EXPECT_EQ(r.error().display().find("wrong password"), std::string::npos);
  }
}

TEST_F(VaultTest, OutputThatIsNotJsonFails) {
  zub.add({.out = "restored 3 files\n"});
  const Vault v = folder_vault();
  const auto r = v.engine({"list", v.repo()}, true);
  ASSERT_FALSE(r.ok());
  // message() keeps the parser's text at its start, while display() begins with the added context.
  EXPECT_EQ(r.error().message().find("JSON is not valid at byte "), 0u);
  EXPECT_EQ(r.error().display().find("reading the result of zub backup list"), 0u);
}

TEST_F(VaultTest, AMissingProgramGivesTheSystemText) {
  const auto v = Vault::make(dir / "vault-data", dir / "no-such-zub", "pw");
  const auto r = v->engine({"list", v->repo()}, true);
  ASSERT_FALSE(r.ok());
  // The text of a failed start comes through as the system gives it.
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST_F(VaultTest, ABadPasswordFailsBeforeAnyChild) {
  zub.add({.out = "{}"});
  const Vault v = folder_vault("one\rtwo");
  // A carriage return is refused just like a line feed, and the check happens before any child
  // starts.
  EXPECT_EQ(v.engine({"list", v.repo()}, true).error().message(), "Passwords cannot contain newlines.");
  EXPECT_TRUE(zub.calls().empty());
}

TEST_F(VaultTest, BucketVaultNeedsStoredCredentialsFirst) {
  zub.add({.out = "{}"});
  // With no password either, the first two runs show that credentials are checked first; only once
  // an object is stored does the locked password surface.
  Vault v = bucket_vault(std::nullopt);  // no password either
  EXPECT_EQ(v.engine({"list", v.repo()}, true).error().message(),
            "Configure S3 credentials in the setup window first.");
  ASSERT_TRUE(keys.store(std::string(S3_SERVICE), v.repo(), "", "l").ok());
  EXPECT_EQ(v.engine({"list", v.repo()}, true).error().message(),
            "Configure S3 credentials in the setup window first.");
  ASSERT_TRUE(keys.store(std::string(S3_SERVICE), v.repo(), R"({"AWS_ACCESS_KEY_ID":"AK"})", "l").ok());
  EXPECT_EQ(v.engine({"list", v.repo()}, true).error().message(), std::string(kVaultLocked));
  EXPECT_TRUE(zub.calls().empty());
}

TEST_F(VaultTest, BucketVaultEnvironmentComesFromTheStoredObject) {
  zub.add({.out = R"({"snapshots":[]})"});
  // Outer values are set for all six variables; those the stored object leaves out must be absent
  // in the child, not inherited.
  ScopedEnv a("AWS_ACCESS_KEY_ID", "outer-key");
  ScopedEnv b("AWS_SECRET_ACCESS_KEY", "outer-secret");
  ScopedEnv c("AWS_SESSION_TOKEN", "outer-token");
  ScopedEnv d("AWS_DEFAULT_REGION", "outer-region");
  ScopedEnv e("ZUB_S3_ENDPOINT", "http://outer");
  ScopedEnv f("AWS_REGION", "outer-region");
  const Vault v = bucket_vault();
  ASSERT_TRUE(keys.store(std::string(S3_SERVICE), v.repo(),
                         R"({"AWS_ACCESS_KEY_ID":"AK","AWS_SECRET_ACCESS_KEY":"SK","AWS_REGION":"eu-1",)"
                         R"("ZUB_S3_ENDPOINT":"http://127.0.0.1:7480"})",
                         "l")
                  .ok());
  ASSERT_TRUE(v.engine({"list", v.repo()}, true).ok());
  const auto calls = zub.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& env = calls[0].env;
  EXPECT_EQ(env.at("AWS_ACCESS_KEY_ID"), "AK");
  EXPECT_EQ(env.at("AWS_SECRET_ACCESS_KEY"), "SK");
  EXPECT_EQ(env.at("AWS_REGION"), "eu-1");
  EXPECT_EQ(env.at("ZUB_S3_ENDPOINT"), "http://127.0.0.1:7480");
  // AWS_SESSION_TOKEN and AWS_DEFAULT_REGION were set outside but not stored, so the child does
  // not see them.
  EXPECT_EQ(env.count("AWS_SESSION_TOKEN"), 0u);
  EXPECT_EQ(env.count("AWS_DEFAULT_REGION"), 0u);
  EXPECT_EQ(env.at("ZUB_STATE_DIR"), v.state_dir());
  EXPECT_EQ(calls[0].input, "correct horse\n");
  // the control path itself is never made, only its parent
  struct stat st;
  EXPECT_NE(::stat(v.control().c_str(), &st), 0);
}

TEST_F(VaultTest, StoredCredentialsMaySetOnlyS3Variables) {
  zub.add({.out = "{}"});
  const Vault v = bucket_vault();
  // Foreign variable names, a non-text value, a non-object and broken JSON are each refused before
  // any child starts.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"LD_PRELOAD":"/tmp/x.so"})", "not an S3 setting: LD_PRELOAD"},
      {R"({"PATH":"/tmp"})", "not an S3 setting: PATH"},
      {R"({"AWS_REGION":5})", "not a text: AWS_REGION"},
      {R"(["AK"])", "not a JSON object"},
      {R"({"AWS_SECRET_ACCESS_KEY":"half)", "not valid JSON"},
  };
  for (const auto& [stored, problem] : cases) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(keys.store(std::string(S3_SERVICE), v.repo(), stored, "l").ok());
    const auto r = v.engine({"list", v.repo()}, true);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(problem), std::string::npos) << r.error().message();
    // The broken-JSON case contains the word "half", and no message may echo stored text.
    EXPECT_EQ(r.error().message().find("half"), std::string::npos);
  }
  EXPECT_TRUE(zub.calls().empty());
}

TEST_F(VaultTest, TimeOutEndsTheChildWithTermThenKill) {
  // a stand-in that notes SIGTERM and goes on sleeping
  const std::string stubborn = dir / "stubborn";
  // The script traps SIGTERM, writes one line to its log and keeps looping for about 30 seconds
  // (300 steps of 0.1 s), so only the SIGKILL after the grace ends it in time.
  process::testing::write_text(stubborn, "#!/bin/sh\ntrap 'echo term >> \"$0.log\"' TERM\n"
                                         "cat >/dev/null\ni=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
  ASSERT_EQ(::chmod(stubborn.c_str(), 0755), 0);
  // Runs once with the fake program sleeping 30 s and once with the script; zub.path() only marks
  // the first case, and the fake's own path is the one used.
  for (const std::string& program : {zub.path(), stubborn}) {
    SCOPED_TRACE(program);
    FakeProgram fake;
    fake.add({.sleep_s = 30});
    auto v = Vault::make(dir / "vault-data", program == stubborn ? stubborn : fake.path(), "pw");
    // The 500 ms limit plus 500 ms grace comes to about one second, well under the 5 s bound below
    // and far under the 30 s either program would otherwise run.
    v->set_limits({.timeout = std::chrono::milliseconds(500), .grace = std::chrono::milliseconds(500)});
    const auto started = std::chrono::steady_clock::now();
    const auto r = v->engine({"run", v->repo(), "/src", "--read-all"}, true);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ZUB timed out; inspect snapshots before retrying a write.");
    EXPECT_LT(took, std::chrono::seconds(5));
    if (program == stubborn) {
      // Exactly one "term" line shows that SIGTERM arrived before the kill.
      EXPECT_EQ(process::testing::read_text(stubborn + ".log"), "term\n");
    }
  }
}

}  // namespace
}  // namespace zub::vault
