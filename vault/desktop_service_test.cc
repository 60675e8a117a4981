// The desktop service with the real archiver, an in-memory keychain (the real
// Secret Service in the session test at the end) and the stand-in Codex.
#include "vault/desktop_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/keychain/testing.h"
#include "util/platform.h"
#include "util/process/testing.h"
#include "vault/codex.h"
#include "vault/codex_testing.h"
#include "vault/constants.h"
#include "vault/location.h"
#include "vault/testing.h"

namespace zub::vault {
namespace {

using nlohmann::json;
using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;
using process::testing::write_text;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Each test gets its own folder with tmp and home inside, TMPDIR and HOME pointed there, an
// in-memory keychain in use, and a service configured for vault-data with the real archiver.
class Desktop : public ::testing::Test {
 protected:
  // GTEST_SKIP here returns only from this SetUp, which is why derived fixtures check zub_ again.
  // configure comes last because it needs the archiver path to exist.
  void SetUp() override {
    zub_ = testing::real_zub();
    if (zub_.empty()) GTEST_SKIP() << "the real zub is not built";
    ::mkdir((dir / "tmp").c_str(), 0700);
    ::mkdir((dir / "home").c_str(), 0700);
    ASSERT_TRUE(service.configure(repo, zub_, "").ok());
  }

  std::string password_saved() {
    return keys.get(std::string(SERVICE), service.repo()).value_or("<none>");
  }
  // An empty warning shows that both the keychain store and the settings write succeeded during
  // create.
  void make_ready() {
    const auto made = service.create("long password", "long password");
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_EQ((*made)["warning"], "");
  }
  std::string settings_text() { return read_text(settings); }

  // Members are built in declaration order, so `dir` exists before the environment, paths and
  // service that use it. Destruction runs in reverse, so `use_keys` goes before `keys`, and
  // everything goes before `dir`.
  TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", dir / "tmp"};
  ScopedEnv home{"HOME", dir / "home"};
  keychain::testing::MemoryKeychain keys;
  keychain::ScopedKeychain use_keys{keys};
  const std::string repo = dir / "vault-data";
  const std::string settings = dir / "app/vault-settings.json";
  DesktopService service{settings};
  std::string zub_;
};

// Each case runs on a fresh default DesktopService so no earlier successful configure carries
// over. The {"", ""} case giving kChooseFolder shows the location is checked before the archiver.
TEST_F(Desktop, ConfigureRefusals) {
  // A real folder, so an existing path that is not a file is refused as the archiver.
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  const std::tuple<std::string, std::string, std::string_view> cases[] = {
      {"", zub_, kChooseFolder},
      {"  ", zub_, kChooseFolder},
      {repo, "", kZubNotFound},
      {repo, "   ", kZubNotFound},
      {repo, dir / "no-zub", kZubNotFound},
      {repo, dir / "folder", kZubNotFound},
      {"", "", kChooseFolder},
      {"s3://x/", zub_, kS3PrefixRefusal},
  };
  for (const auto& [r, z, message] : cases) {
    DesktopService s;
    const auto c = s.configure(r, z, "");
    ASSERT_FALSE(c.ok()) << r << " " << z;
    EXPECT_EQ(c.error().message(), message);
  }
  // the archiver's path is kept absolute with links resolved
  ASSERT_EQ(::symlink(zub_.c_str(), (dir / "zub-link").c_str()), 0);
  DesktopService s;
  // The trailing slash and the linked archiver show the normalisation: repo equals normalize_repo
  // of the plain path, zub the resolved target, and codex is kept verbatim.
  ASSERT_TRUE(s.configure(repo + "/", dir / "zub-link", "/c").ok());
  EXPECT_EQ(s.zub(), platform::current().realpath(zub_).value());
  EXPECT_EQ(s.repo(), normalize_repo(repo).value());
  EXPECT_EQ(s.codex(), "/c");
}

TEST_F(Desktop, StatusFromNewThroughReadyToLocked) {
  // new, even with a password in the keychain
  (void)keys.store(std::string(SERVICE), service.repo(), "stale", "");
  // A keychain entry alone does not make the vault "locked"; with no folder yet the state is
  // "new". The entry is removed afterwards so create starts from an empty keychain.
  EXPECT_EQ(service.status()->to_json().dump(), R"({"state":"new","message":"Choose Create new vault to get started."})");
  (void)keys.remove(std::string(SERVICE), service.repo());

  make_ready();
  EXPECT_EQ(password_saved(), "long password");
  const auto ready = service.status();
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(ready->to_json().dump(), "{\"state\":\"ready\",\"message\":\"Vault ready \xC2\xB7 0 snapshots\",\"snapshots\":0}");
  // Status runs the archiver yet leaves no "zub-chat-" entries in TMPDIR.
  EXPECT_TRUE(testing::entries_with_prefix(dir / "tmp", "zub-chat-").empty());

  // a lock on the vault makes status fail with the busy text
  {
    // `held` keeps the vault's lock for the rest of the block, so status fails at once with
    // kLockBusy rather than waiting. The later successful status shows the lock was released at
    // the block's end.
    auto v = service.vault();
    auto held = v->locked();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(service.status().error().message(), kLockBusy);
  }

  const auto locked = service.lock();
  ASSERT_TRUE(locked.ok());
  EXPECT_EQ((*locked)["message"], kLocked);
  // Locking again, with no password left to remove, still succeeds with the same result.
  EXPECT_EQ(service.lock()->dump(), locked->dump()) << "a second lock succeeds the same way";
  EXPECT_EQ(password_saved(), "<none>");
  // With the folder present and no saved password, the state is "locked".
  EXPECT_EQ(service.status()->to_json().dump(),
            R"({"state":"locked","message":"Enter your password to unlock this vault."})");
}

// FakeProgram records every run, so its empty call list proves a locked status is decided without
// starting the archiver.
TEST_F(Desktop, LockedStatusRunsNoArchiver) {
  process::testing::FakeProgram zub;
  ASSERT_TRUE(service.configure(repo, zub.path(), "").ok());
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  EXPECT_EQ(service.status()->state, "locked");
  EXPECT_TRUE(zub.calls().empty());
}

// The checks come in a fixed order, traced here. A mismatch is reported first, even for "a"/"b",
// which are also too short. Length counts characters, not bytes. Line breaks come last:
// "pass\rword" has nine characters, passes the length check and fails on the CR.
TEST_F(Desktop, CreateChecksInTheirOrder) {
  const std::tuple<std::string, std::string, std::string_view> cases[] = {
      {"a", "b", kPasswordsMismatch},
      {"long password", "long passwort", kPasswordsMismatch},
      {"", "", kPasswordTooShort},
      {"1234567", "1234567", kPasswordTooShort},
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       kPasswordTooShort},  // seven letters in fourteen bytes
      {"pass\rword", "pass\rword", kPasswordLineBreak},
      {"pass\nword", "pass\nword", kPasswordLineBreak},
  };
  for (const auto& [p, c, message] : cases) {
    const auto made = service.create(p, c);
    ASSERT_FALSE(made.ok()) << p;
    EXPECT_EQ(made.error().message(), message);
  }
  // None of the refused attempts created the folder, stored a password or wrote the settings.
  EXPECT_NE(::access(repo.c_str(), F_OK), 0);
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_FALSE(process::testing::exists(settings));

  // Exactly eight characters is the shortest password accepted.
  const auto made = service.create("12345678", "12345678");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*made)["recovery_key"].get<std::string>().size(), 69u) << made->dump();
  EXPECT_EQ((*made)["warning"], "");
  EXPECT_EQ(password_saved(), "12345678");
  EXPECT_TRUE(process::testing::exists(settings));

  // an existing folder: refused, nothing stored
  (void)keys.remove(std::string(SERVICE), service.repo());
  // Now that the folder exists, create refuses before storing anything, so the keychain stays
  // empty after the earlier entry was removed.
  const auto again = service.create("other password", "other password");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kFolderExists);
  EXPECT_EQ(keys.size(), 0u);
}

TEST_F(Desktop, CreateWarnsWhenTheKeychainAndTheSettingsFail) {
  // With the keychain failing, create still succeeds and returns the recovery key, with
  // kKeychainWarning in place of an error.
  keys.fail = "the keychain is not available";
  const auto one = service.create("long password", "long password");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_FALSE((*one)["recovery_key"].get<std::string>().empty());
  EXPECT_EQ((*one)["warning"], kKeychainWarning);

  write_text(dir / "plain", "a file");
  // The settings folder would sit under a regular file and cannot be created, so persist fails as
  // well. The two warnings are joined by a line feed, the keychain one first.
  DesktopService under_a_file(dir / "plain/sub/vault-settings.json");
  ASSERT_TRUE(under_a_file.configure(dir / "second", zub_, "").ok());
  const auto two = under_a_file.create("long password", "long password");
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ((*two)["warning"], std::string(kKeychainWarning) + "\n" + std::string(kSettingsWarning));
  // Nothing was stored by either create.
  keys.fail.clear();
  EXPECT_EQ(keys.size(), 0u);
}

// Unlock proves the password with the archiver before storing it. An empty password is refused
// without running anything. A wrong one stores nothing, leaves the settings as they were and
// leaves no temporary entries behind.
TEST_F(Desktop, UnlockProvesThePasswordBeforeStoringIt) {
  make_ready();
  ASSERT_TRUE(service.lock().ok());
  // This marker content shows whether unlock rewrote the settings; only the successful unlock
  // does.
  write_text(settings, "earlier settings");
  EXPECT_EQ(service.unlock("").error().message(), kEnterPassword);
  const auto wrong = service.unlock("wrong password");
  ASSERT_FALSE(wrong.ok());
  // rfind with position 0 is a starts-with test for the archiver's failure text.
  EXPECT_EQ(wrong.error().message().rfind("ZUB operation list failed", 0), 0u) << wrong.error().message();
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_EQ(settings_text(), "earlier settings");
  EXPECT_TRUE(testing::entries_with_prefix(dir / "tmp", "zub-chat-").empty());

  const auto right = service.unlock("long password");
  ASSERT_TRUE(right.ok()) << right.error().message();
  EXPECT_EQ(right->dump(), R"({"message":"Unlocked. Windows will remember the password for this vault."})");
  EXPECT_EQ(password_saved(), "long password");
  EXPECT_NE(settings_text(), "earlier settings");
  EXPECT_EQ(service.status()->state, "ready");
}

TEST_F(Desktop, SettingsFileMatchesTheGoldenFile) {
  const std::string folder = dir / "Tresor-\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
  ASSERT_TRUE(service.configure(folder, zub_, dir / "bin/codex").ok());
  ::mkdir((dir / "app").c_str(), 0700);
  write_text(settings, "old");  // replaced whole
  ASSERT_TRUE(service.persist().ok());
  const std::string golden = read_text(testing::source_dir() + "/vault/testdata/settings/golden.json");
  ASSERT_FALSE(golden.empty());
  const std::string real_dir = platform::current().realpath(dir.path()).value();
  EXPECT_EQ(settings_text(), replace_all(replace_all(golden, "@DIR@", real_dir), "@ZUB@", service.zub()));
  // A successful write leaves no ".ui-settings-" temporary file in the folder.
  EXPECT_EQ(testing::entries_with_prefix(dir / "app", ".ui-settings-"), std::vector<std::string>{});
  EXPECT_EQ(json::parse(settings_text())["repo"], normalize_repo(folder).value());
}

// A rename that fails leaves the old file and no temporary file behind.
class FailingRename : public platform::PlatformWrapper {
 public:
  // Every rename fails with EIO, so persist fails only at its last step, after the temporary file
  // was written.
  Result<void> rename(const std::string&, const std::string&) override { return Error::from_errno(EIO); }
};

// The error is the OS text for EIO; the old settings survive and the temporary file is gone.
TEST_F(Desktop, AFailedMoveRemovesTheTemporaryFile) {
  ::mkdir((dir / "app").c_str(), 0700);
  write_text(settings, "old");
  FailingRename failing;
  platform::ScopedPlatform use(failing);
  const auto written = service.persist();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "Input/output error (os error 5)");
  EXPECT_EQ(settings_text(), "old");
  EXPECT_EQ(testing::entries_with_prefix(dir / "app", ".ui-settings-"), std::vector<std::string>{});
}

TEST_F(Desktop, S3CredentialsRefusalsAndTheStoredObject) {
  EXPECT_EQ(service.save_s3_credentials("AK", "SK", "eu-1").error().message(), kNeedBucket);
  process::testing::FakeProgram zub;
  zub.add({.out = R"({"snapshots":[]})"});
  ASSERT_TRUE(service.configure("s3://bucket/chats/", zub.path(), "").ok());
  // Blank or missing access key, secret key or region gives kS3Required. The refused endpoints
  // are: not https, user info in the authority, a query, a fragment, an empty host, and no scheme.
  const std::tuple<std::string, std::string, std::string, std::string, std::string_view> cases[] = {
      {"", "SK", "eu-1", "", kS3Required},
      {"AK", "  ", "eu-1", "", kS3Required},
      {"AK", "SK", "", "", kS3Required},
      {"AK", "SK", "eu-1", "http://s3.example", kS3Endpoint},
      {"AK", "SK", "eu-1", "https://user@s3.example", kS3Endpoint},
      {"AK", "SK", "eu-1", "https://user:pw@s3.example", kS3Endpoint},
      {"AK", "SK", "eu-1", "https://s3.example/?x=1", kS3Endpoint},
      {"AK", "SK", "eu-1", "https://s3.example/#f", kS3Endpoint},
      {"AK", "SK", "eu-1", "https:///path", kS3Endpoint},
      {"AK", "SK", "eu-1", "s3.example", kS3Endpoint},
  };
  for (const auto& [a, s, r, e, message] : cases) {
    const auto saved = service.save_s3_credentials(a, s, r, e);
    ASSERT_FALSE(saved.ok()) << e;
    EXPECT_EQ(saved.error().message(), message) << e;
  }
  EXPECT_EQ(keys.size(), 0u);

  // The stored object is keyed by the location without its trailing slash. The access key and
  // token are trimmed, and the endpoint keeps its scheme case but loses its trailing slashes. The
  // value is JSON with ", " and ": " separators and non-ASCII escaped.
  const auto saved = service.save_s3_credentials(" AK ", "SK", "eu-1", "HTTPS://s3.example:7480/base//", " T\xC3\xA4 ");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ((*saved)["message"], kS3Saved);
  EXPECT_EQ(keys.get(std::string(S3_SERVICE), "s3://bucket/chats").value_or(""),
            R"({"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "SK", "AWS_REGION": "eu-1", )"
            R"("ZUB_S3_ENDPOINT": "HTTPS://s3.example:7480/base", "AWS_SESSION_TOKEN": "T\u00e4"})");
  // the vault hands exactly these to zub
  (void)keys.store(std::string(SERVICE), "s3://bucket/chats", "bucket pw", "");
  // A stray AWS_DEFAULT_REGION in this process's environment must not reach the archiver's
  // environment.
  ScopedEnv stray("AWS_DEFAULT_REGION", "stray");
  const auto v = service.vault();
  // One archiver run; its recorded environment holds each stored value as given, the token with
  // its raw bytes.
  ASSERT_TRUE(v->engine({"list", v->repo()}, true).ok());
  const auto calls = zub.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env.at("AWS_ACCESS_KEY_ID"), "AK");
  EXPECT_EQ(calls[0].env.at("AWS_SECRET_ACCESS_KEY"), "SK");
  EXPECT_EQ(calls[0].env.at("AWS_REGION"), "eu-1");
  EXPECT_EQ(calls[0].env.at("ZUB_S3_ENDPOINT"), "HTTPS://s3.example:7480/base");
  EXPECT_EQ(calls[0].env.at("AWS_SESSION_TOKEN"), "T\xC3\xA4");
  EXPECT_EQ(calls[0].env.count("AWS_DEFAULT_REGION"), 0u);

  // without endpoint and token: three keys only
  ASSERT_TRUE(service.save_s3_credentials("AK", "SK", "eu-1", "  ").ok());
  EXPECT_EQ(keys.get(std::string(S3_SERVICE), "s3://bucket/chats").value_or(""),
            R"({"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "SK", "AWS_REGION": "eu-1"})");
}

// Installs the fake codex in dir/bin and configures the service with it. The early return covers
// the skip in the base SetUp, which does not stop this one.
class DesktopCodex : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (zub_.empty()) return;
    codex = testing::install_fake_codex(dir / "bin");
    ASSERT_TRUE(service.configure(repo, zub_, codex).ok());
  }
  std::string state() { return (*service.connection())["state"].get<std::string>(); }
  // Writes a zub-vault registration whose arguments name `r` after --repo. `enabled` is spliced
  // into the JSON raw, so it must be true or false.
  void register_for(const std::string& r, const std::string& enabled = "true") {
    testing::set_fake_registration(dir / "home", R"({"name": "zub-vault", "enabled": )" + enabled +
                                                     R"(, "transport": {"type": "stdio", "command": "/x", "args": ["--repo", ")" +
                                                     r + R"(", "--zub", "/z", "serve"]}})");
  }
  std::string codex;
};

// A repo spelled with "/./" still matches after normalisation. A disabled entry reads "disabled"
// even when it names another vault. Args with nothing after --repo count as "different".
// Unparseable output, a failing Codex, or no Codex configured all read "missing".
TEST_F(DesktopCodex, RegistrationStates) {
  EXPECT_EQ(service.connection()->dump(), R"({"state":"missing","message":"Not connected yet. Click Connect to Codex."})");
  register_for(repo + "/./");  // spelled differently, the same folder
  EXPECT_EQ(service.connection()->dump(), R"({"state":"connected","message":"Codex is configured for this vault."})");
  register_for(repo, "false");
  EXPECT_EQ(service.connection()->dump(),
            R"({"state":"disabled","message":"The connection is registered but disabled in Codex settings."})");
  register_for(dir / "elsewhere", "false");
  EXPECT_EQ(state(), "disabled");
  register_for(dir / "elsewhere");
  EXPECT_EQ(service.connection()->dump(),
            R"({"state":"different","message":"Codex currently points to a different vault."})");
  testing::set_fake_registration(dir / "home", R"({"transport": {"args": ["serve", "--repo"]}})");
  EXPECT_EQ(state(), "different");
  testing::set_fake_codex_mode(dir / "home", "garbage");
  EXPECT_EQ(state(), "missing");
  testing::set_fake_codex_mode(dir / "home", "exit1");
  EXPECT_EQ(state(), "missing");
  DesktopService without;
  ASSERT_TRUE(without.configure(repo, zub_, "").ok());
  EXPECT_EQ((*without.connection())["state"], "missing");
}

// Connect refuses before Codex ever runs while the vault is not ready. After the settings are
// deleted, connect writes them again with the Codex path and registers this program with --repo,
// --zub and serve.
TEST_F(DesktopCodex, ConnectRegistersThisProgramAsTheServer) {
  EXPECT_EQ(service.connect().error().message(), kNotReadyForCodex);
  EXPECT_EQ(testing::fake_codex_calls(dir / "home"), "") << "Codex never ran";
  make_ready();
  ::unlink(settings.c_str());

  const auto connected = service.connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ((*connected)["message"], kCodexConnected);
  const json registration = json::parse(read_text(testing::fake_codex_state(dir / "home") + "/registration.json"));
  EXPECT_EQ(registration["transport"]["command"], program_path().value());
  EXPECT_EQ(registration["transport"]["args"], json({"--repo", service.repo(), "--zub", service.zub(), "serve"}));
  EXPECT_TRUE(process::testing::exists(settings));
  EXPECT_EQ(json::parse(settings_text())["codex"], codex);
}

// A service without a Codex path fails with codex::kNotFound, and Codex exiting with status 1
// gives codex::kFailed. When Codex accepts but its read-back shows another vault or a disabled
// entry, that state's message becomes the error, and the settings were already written.
TEST_F(DesktopCodex, ConnectFailures) {
  make_ready();
  DesktopService no_codex(settings);
  ASSERT_TRUE(no_codex.configure(repo, zub_, "").ok());
  EXPECT_EQ(no_codex.connect().error().message(), codex::kNotFound);

  testing::set_fake_codex_mode(dir / "home", "exit1");
  EXPECT_EQ(service.connect().error().message(), codex::kFailed);

  // accepted, but the read-back names another vault: the settings were written first
  ::unlink(settings.c_str());
  testing::set_fake_codex_mode(dir / "home", "add-other");
  EXPECT_EQ(service.connect().error().message(), "Codex currently points to a different vault.");
  EXPECT_TRUE(process::testing::exists(settings));
  testing::set_fake_codex_mode(dir / "home", "add-disabled");
  EXPECT_EQ(service.connect().error().message(), "The connection is registered but disabled in Codex settings.");
}

// The check runs only when missing_subcommand reports nothing for "check". Importing one Markdown
// file gives one conversation and one snapshot, and a missing file fails with ENOENT.
TEST_F(Desktop, CheckAndImport) {
  make_ready();
  if (testing::missing_subcommand(zub_, "check").empty()) {
    const auto checked = service.check();
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(checked->dump(), R"({"ok":true})");
  }
  write_text(dir / "notes.md", "# Seed list\nbeans, peas\n");
  const auto imported = service.import_file(dir / "notes.md");
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ((*imported)["conversations"].size(), 1u);
  EXPECT_EQ(service.status()->snapshots, 1);
  EXPECT_EQ(service.import_file(dir / "missing.md").error().os_code(), ENOENT);
}

// Inside the keyring session started below: the real Secret Service.
TEST(DesktopKeychain, DISABLED_InSession) {
  // DISABLED_ keeps this out of normal runs; RealSecretService starts it in a child inside a
  // keyring session and sets VAULT_TEST_DIR.
  const std::string dir = std::getenv("VAULT_TEST_DIR");
  ScopedEnv tmpdir("TMPDIR", dir);
  DesktopService service(dir + "/settings.json");
  ASSERT_TRUE(service.configure("s3://bucket/chats", testing::real_zub(), "").ok());
  // secret-tool reads back from the real Secret Service the same JSON text the service stored,
  // with the non-ASCII secret escaped.
  ASSERT_TRUE(service.save_s3_credentials("AK", "S\xC3\xA9K", "eu-1", "https://s3.example").ok());
  auto looked = process::run({.program = "secret-tool", .args = {"lookup", "service", "zub-chat-vault-s3", "account",
                                                                "s3://bucket/chats"}});
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked->out, R"({"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "S\u00e9K", "AWS_REGION": "eu-1", )"
                         R"("ZUB_S3_ENDPOINT": "https://s3.example"})");

  // Same settings file, now a folder vault. Create stores the password where secret-tool finds it;
  // after two locks the lookup prints nothing and status reads "locked".
  DesktopService folder(dir + "/settings.json");
  ASSERT_TRUE(folder.configure(dir + "/vault-data", testing::real_zub(), "").ok());
  ASSERT_EQ(folder.create("long password", "long password").value()["warning"], "");
  auto pw = process::run({.program = "secret-tool", .args = {"lookup", "service", "zub-chat-vault", "account", folder.repo()}});
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw->out, "long password");
  ASSERT_TRUE(folder.lock().ok());
  ASSERT_TRUE(folder.lock().ok());
  pw = process::run({.program = "secret-tool", .args = {"lookup", "service", "zub-chat-vault", "account", folder.repo()}});
  EXPECT_EQ(pw->out, "");
  EXPECT_EQ(folder.status()->state, "locked");
}

TEST(DesktopKeychain, RealSecretService) {
  if (testing::real_zub().empty()) GTEST_SKIP() << "the real zub is not built";
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home, dir;
  // Runs the disabled test in a child with its own home and keyring password. It passes only when
  // the child exits 0 and reports exactly one passed test.
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password", "DesktopKeychain.DISABLED_InSession",
                                                        {{"VAULT_TEST_DIR", dir.path()}});
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace zub::vault
