// The control commands as the desktop application runs them: the real
// zub-vault and zub, secrets on standard input, one line on standard output.
// Commands that need a working keychain run inside a private Secret Service
// session; the others run with a keychain that has no bus at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "util/keychain/testing.h"
#include "util/platform.h"
#include "util/process/testing.h"
#include "vault/cli_args.h"
#include "vault/codex_testing.h"
#include "vault/desktop_service.h"
#include "vault/relay_http.h"
#include "vault/testing.h"

namespace zub::vault {
namespace {

using nlohmann::json;
using process::testing::read_text;
using process::testing::TempDir;
using process::testing::write_text;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string vault_bin() {
  const char* build = std::getenv("ZUB_BUILD_DIR");
  return std::string(build ? build : "build") + "/zub-vault";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The stand-in relay (testdata/test_relay.py) behind its own test CA.
class Relay {
 public:
  explicit Relay(const std::string& folder) : folder_(folder) {
    ::mkdir(folder.c_str(), 0700);
    auto c = process::start({.program = "/usr/bin/python3",
                             .args = {testing::source_dir() + "/vault/testdata/test_relay.py", folder}});
    if (!c.ok()) throw std::runtime_error("cannot start the test relay: " + c.error().message());
    child_.emplace(std::move(c).value());
    for (int i = 0; i < 200 && !process::testing::exists(folder + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = read_text(folder + "/port");
    if (port_.empty()) throw std::runtime_error("the test relay did not start");
  }
  std::string origin() const { return "https://localhost:" + port_; }
  std::string requests() const { return read_text(folder_ + "/requests"); }
  void script(const json& s) const { write_text(folder_ + "/script", s.dump()); }
  std::string ca() const { return folder_ + "/ca.pem"; }

 private:
  std::string folder_, port_;
  std::optional<process::Child> child_;
};

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    zub_ = testing::real_zub();
    if (zub_.empty()) GTEST_SKIP() << "the real zub is not built";
    for (const char* d : {"tmp", "home", "bin", "app"}) ::mkdir((dir / d).c_str(), 0700);
  }

  // zub-vault with `args` (R, Z, S and D stand for the vault folder, the
  // archiver, the settings file and the test folder), secrets on `input`.
  process::Output run(std::vector<std::string> args, std::string_view input = {}, Env env = {}) {
    for (auto& a : args) {
      if (a == "R") a = repo;
      if (a == "Z") a = zub_;
      if (a == "S") a = settings;
      a = replace_all(a, "D/", dir.path() + "/");
    }
    env.insert(env.begin(), {{"HOME", dir / "home"},
                             {"TMPDIR", dir / "tmp"},
                             {"PATH", (dir / "bin") + ":/usr/bin:/bin"},
                             {"LOCALAPPDATA", std::nullopt},
                             {"ZUB_STATE_DIR", std::nullopt}});
    if (no_bus) env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")});
    auto r = process::run({.program = vault_bin(), .args = args, .env = env},
                          {.input = input, .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : process::Output{};
  }

  TempDir dir;
  const std::string repo = dir / "vault-data";
  const std::string settings = dir / "app/vault-settings.json";
  std::string zub_;
  bool no_bus = true;
};

struct Case {
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int exit_code;
};

void expect_case(const Case& c, const process::Output& o) {
  const std::string what = ::testing::PrintToString(c.args) + " <<< " + ::testing::PrintToString(c.input);
  EXPECT_EQ(o.out, c.out) << what;
  if (c.exit_code == 2) {
    EXPECT_EQ(o.err.rfind("usage: zub-vault --repo REPO --zub ZUB ", 0), 0u) << what << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << what << o.err;
  } else {
    EXPECT_EQ(o.err, c.err) << what;
  }
  EXPECT_EQ(o.exit_code, c.exit_code) << what;
}

TEST_F(Control, OneShotEdgeCasesWithoutAKeychain) {
  const std::string stopped_only = "{\"event\": \"stopped\", \"revoked\": false}\n";
  const Case cases[] = {
      {{"--repo", "R", "--zub", "Z", "status"}, "", R"({"state": "new", "message": "Choose Create new vault to get started."})" "\n", "", 0},
      {{"status", "D/some-file", "--zub", "Z", "--repo", "R"}, "", R"({"state": "new", "message": "Choose Create new vault to get started."})" "\n", "", 0},
      {{"--repo", "R", "--zub", "Z", "create"}, "long password\n", "", "error: The two passwords do not match.\n", 1},
      {{"--repo", "R", "--zub", "Z", "create"}, "", "", "error: Use a password with at least 8 characters.\n", 1},
      {{"--repo", "R", "--zub", "Z", "create"}, "1234567\n1234567\n", "", "error: Use a password with at least 8 characters.\n", 1},
      {{"--repo", "R", "--zub", "Z", "create"}, "long\rpassword\nlong\rpassword\n", "", "error: The password cannot contain a line break.\n", 1},
      {{"--repo", "R", "--zub", "Z", "unlock"}, "", "", "error: Enter the vault password.\n", 1},
      {{"--repo", "R", "--zub", "Z", "unlock"}, "\r\n", "", "error: Enter the vault password.\n", 1},
      {{"--repo", "R", "--zub", "Z", "import-file"}, "", "", "error: Choose a file to import.\n", 1},
      {{"--repo", "R", "--zub", "D/no-zub", "health"}, "", "", "error: ZUB was not found. Choose zub.exe in Advanced settings.\n", 1},
      {{"--repo", " ", "--zub", "Z", "lock"}, "", "", "error: Choose a vault folder first.\n", 1},
      {{"--repo", "R", "--zub", "Z", "--origin", "http://127.0.0.1:9", "health"}, "", R"({"reachable": false, "enrollment_open": null})" "\n", "", 0},
      {{"--repo", "R", "--zub", "Z", "codex-status"}, "", R"({"state": "missing", "message": "Not connected yet. Click Connect to Codex.", "found": false})" "\n", "", 0},
      {{"--repo", "R", "--zub", "Z", "codex-connect"}, "", "", "error: Create or unlock your vault before connecting Codex.\n", 1},
      {{"--repo", "R", "--zub", "Z", "--origin", "http://127.0.0.1:9", "connect"}, "", stopped_only, "error: " + relay::bad_origin_message() + "\n", 1},
      {{"--repo", "R", "--zub", "D/no-zub", "connect"}, "", "", "error: ZUB was not found. Choose zub.exe in Advanced settings.\n", 1},
      {{"--repo", "R", "status", "extra", "more"}, "", "", "zub-vault: error: unrecognized arguments: more", 2},
      {{"--repo", "R", "connect"}, "", "", "zub-vault: error: the following arguments are required: --zub", 2},
  };
  for (const Case& c : cases) expect_case(c, run(c.args, c.input));
  EXPECT_NE(::access(repo.c_str(), F_OK), 0) << "the vault was touched";
  EXPECT_FALSE(process::testing::exists(settings));
}

TEST_F(Control, RoutingOfTerminalCommandLines) {
  // a search for a control word is the terminal's search, not a control usage error
  const auto search = run({"--repo", "R", "--zub", "Z", "search", "status"});
  EXPECT_EQ(search.exit_code, 1);
  EXPECT_EQ(search.err.rfind("Error: ", 0), 0u) << search.err;
  const auto folder = run({"--repo", "status", "--zub", "Z", "search", "x"});
  EXPECT_EQ(folder.err.rfind("Error: ", 0), 0u) << folder.err;
  const auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("ZUB encrypted conversation vault"), std::string::npos);
}

TEST_F(Control, CreateWithCrLfLinesAndNoKeychainWarns) {
  const auto made = run({"--repo", "R", "--zub", "Z", "--settings", "S", "create"}, "long password\r\nlong password\r\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const json line = json::parse(made.out);
  EXPECT_EQ(made.out.back(), '\n');
  EXPECT_EQ(made.out.find('\n'), made.out.size() - 1);
  EXPECT_EQ(line["warning"], kKeychainWarning);
  EXPECT_EQ(made.out.rfind("{\"recovery_key\": \"", 0), 0u) << made.out;
  EXPECT_TRUE(process::testing::exists(settings));
  // the password reached zub without its line end
  auto listed = process::run({.program = zub_, .args = {"backup", "list", repo, "--password-stdin", "--json"},
                              .env = {{"ZUB_STATE_DIR", repo + ".state"}}},
                             {.input = "long password\n"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->exit_code, 0) << listed->err;

  write_text(dir / "plain", "a file");
  const auto both = run({"--repo", "D/second", "--zub", "Z", "--settings", "D/plain/vault-settings.json", "create"},
                        "long password\nlong password\n");
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_EQ(json::parse(both.out)["warning"], std::string(kKeychainWarning) + "\n" + std::string(kSettingsWarning));

  const auto exists = run({"--repo", "R", "--zub", "Z", "create"}, "long password\nlong password\n");
  EXPECT_EQ(exists.err, "error: This folder already exists. Choose a new folder, or use Unlock existing vault.\n");
  EXPECT_EQ(exists.exit_code, 1);
}

TEST_F(Control, HealthAgainstTheTestRelay) {
  Relay relay(dir / "relay");
  const Env trust = {{"SSL_CERT_FILE", relay.ca()}};
  const auto good = run({"--repo", "R", "--zub", "Z", "--origin", relay.origin() + "/", "health"}, "", trust);
  EXPECT_EQ(good.out, "{\"reachable\": true, \"enrollment_open\": true}\n") << good.err;
  relay.script({{"GET /health", {{"status", 200}, {"body", "<html>fine</html>"}}}});
  const auto html = run({"--repo", "R", "--zub", "Z", "--origin", relay.origin(), "health"}, "", trust);
  EXPECT_EQ(html.out, "{\"reachable\": false, \"enrollment_open\": null}\n");
  relay.script({{"GET /health", {{"status", 200}, {"body", "{\"ok\": true}"}}}});
  const auto absent = run({"--repo", "R", "--zub", "Z", "--origin", relay.origin(), "health"}, "", trust);
  EXPECT_EQ(absent.out, "{\"reachable\": true, \"enrollment_open\": null}\n");
  relay.script({{"GET /health", {{"status", 503}, {"body", "{\"enrollment_open\": true}"}}}});
  const auto down = run({"--repo", "R", "--zub", "Z", "--origin", relay.origin(), "health"}, "", trust);
  EXPECT_EQ(down.out, "{\"reachable\": false, \"enrollment_open\": null}\n");
  const std::size_t seen = relay.requests().size();
  const std::string plain = "http://localhost:" + relay.origin().substr(relay.origin().rfind(':') + 1);
  const auto refused = run({"--repo", "R", "--zub", "Z", "--origin", plain, "health"}, "", trust);
  EXPECT_EQ(refused.out, "{\"reachable\": false, \"enrollment_open\": null}\n");
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(relay.requests().size(), seen) << "nothing was fetched from a refused origin";
  const std::string log = relay.requests();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

// Inside the keyring session started below.
TEST_F(Control, DISABLED_InSession) {
  no_bus = false;
  const std::string codex = testing::install_fake_codex(dir / "bin");
  const std::string home = dir / "home";
  const auto ready = [&] {
    return std::string("{\"state\": \"ready\", \"message\": \"Vault ready \xC2\xB7 ") + "0 snapshots\", \"snapshots\": 0}\n";
  };
  const auto lookup = [&] {
    auto r = process::run({.program = "secret-tool", .args = {"lookup", "service", "zub-chat-vault", "account", repo}});
    return r.ok() ? r->out : "<failed>";
  };
  const auto made = run({"--repo", "R", "--zub", "Z", "--settings", "S", "create"}, "long password\nlong password\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(json::parse(made.out)["warning"], "");
  EXPECT_EQ(lookup(), "long password");
  expect_case({{}, "", ready(), "", 0}, run({"--repo", "R", "--zub", "Z", "status"}));

  const std::string locked = "{\"message\": \"Locked. The saved password was removed; running operations may finish.\"}\n";
  expect_case({{}, "", locked, "", 0}, run({"--repo", "R", "--zub", "Z", "lock"}));
  expect_case({{}, "", locked, "", 0}, run({"--repo", "R", "--zub", "Z", "lock"}));
  EXPECT_EQ(lookup(), "");
  expect_case({{}, "", "{\"state\": \"locked\", \"message\": \"Enter your password to unlock this vault.\"}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "status"}));

  const std::string before = read_text(settings);
  const auto wrong = run({"--repo", "R", "--zub", "Z", "--settings", "S", "unlock"}, "wrong password\n");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err.rfind("error: ZUB operation list failed", 0), 0u) << wrong.err;
  EXPECT_EQ(lookup(), "");
  EXPECT_EQ(read_text(settings), before);
  const auto right = run({"--repo", "R", "--zub", "Z", "--settings", "S", "unlock"}, "long password\r\n");
  expect_case({{}, "", "{\"message\": \"Unlocked. Windows will remember the password for this vault.\"}\n", "", 0}, right);
  EXPECT_EQ(lookup(), "long password");

  write_text(dir / "notes.md", "# Seed list\nbeans, peas\n");
  expect_case({{}, "", "{\"imported\": 1}\n", "", 0}, run({"--repo", "R", "--zub", "Z", "import-file", "D/notes.md"}));
  expect_case({{}, "", "{\"imported\": 1}\n", "", 0}, run({"import-file", "D/notes.md", "--repo", "R", "--zub", "Z"}));
  const auto files = run({"--repo", "R", "--zub", "Z", "files"});
  EXPECT_EQ(files.exit_code, 0) << files.err;
  EXPECT_EQ(files.out.rfind("{\"count\": 0, \"bytes\": 0, \"folder\": \"", 0), 0u) << files.out;

  expect_case({{}, "", "{\"state\": \"missing\", \"message\": \"Not connected yet. Click Connect to Codex.\", \"found\": true}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "codex-status"}));
  ::unlink(settings.c_str());
  expect_case({{}, "", "{\"message\": \"Connection saved. Restart Codex to load it, then ask it to search zub-vault.\"}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "--settings", "S", "codex-connect"}));
  EXPECT_EQ(json::parse(read_text(settings))["codex"], codex);
  const json registration = json::parse(read_text(testing::fake_codex_state(home) + "/registration.json"));
  EXPECT_EQ(registration["transport"]["command"], platform::current().realpath(vault_bin()).value());
  EXPECT_EQ(registration["transport"]["args"].back(), "serve");
  expect_case({{}, "", "{\"state\": \"connected\", \"message\": \"Codex is configured for this vault.\", \"found\": true}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "codex-status"}));
  // the registered command serves this vault over MCP: it is the terminal side
  const auto args = registration["transport"]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(cli::command_word(args), "serve");
}

TEST_F(Control, KeychainCommandsInASession) {
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home;
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password", "Control.DISABLED_InSession");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace zub::vault
