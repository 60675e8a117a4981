// The control commands as the desktop application runs them: the real
// zub-vault and zub, secrets on standard input, one line on standard output.
// Commands that need a working keychain run inside a private Secret Service
// session; the others run with a keychain that has no bus at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <tuple>

#include "util/keychain/testing.h"
#include "util/platform.h"
#include "util/process/testing.h"
#include "vault/cli_args.h"
#include "vault/codex_testing.h"
#include "vault/desktop_service.h"
#include "vault/relay_http.h"
#include "vault/relay_testing.h"
#include "vault/testing.h"

namespace zub::vault {
namespace {

using nlohmann::json;
using process::testing::read_text;
using process::testing::TempDir;
using process::testing::write_text;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The binary is looked up under ZUB_BUILD_DIR when that is set, else under "build" relative to the
// working directory.
std::string vault_bin() {
  const char* build = std::getenv("ZUB_BUILD_DIR");
  return std::string(build ? build : "build") + "/zub-vault";
}

using Relay = relay::testing::TestRelay;

// zub-vault driven line by line, as the desktop application drives connect.
class Interactive {
 public:
  // Starts zub-vault with three pipes as its standard streams and the inherited environment
  // altered by changes.
  Interactive(std::vector<std::string> args, const Env& changes) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the pipes out of the child except through the dup2 onto 0, 1 and 2, whose
    // new descriptors do not carry the flag. So only those copies reach the child, and its output
    // ends when it exits.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::map<std::string, std::string> env;
    // Each entry is split at its first '='. A change with a value sets the variable and one
    // without removes it; the sorted map keeps one value per name.
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // posix_spawn does not search PATH, so argv[0] must be the full path from vault_bin.
    args.insert(args.begin(), vault_bin());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above; the parent keeps only the write end of standard
    // input and the read ends of output and error.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start zub-vault");
  }
  // A process that was never finished is killed and reaped, so no zub-vault outlives the test.
  ~Interactive() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  pid_t pid() const { return pid_; }
  void send(std::string_view text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the write end gives the child the end of its input, which ends connect as a stop line
  // does.
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  // The next line of standard output with its line feed; what came when it
  // ends or 30 s pass.
  std::string line() {
    std::string got;
    char c = 0;
    // One byte per read leaves everything after the line feed in the pipe for the next line or
    // finish call; the 30 s poll timeout applies to each byte.
    while (got.empty() || got.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0 || ::read(out_, &c, 1) != 1) break;
      got += c;
    }
    return got;
  }
  // Waits for the end: the rest of standard output, standard error and the
  // wait status.
  std::tuple<std::string, std::string, int> finish() {
    std::string out, err;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Clearing pid_ keeps the destructor from killing a process already reaped.
    pid_ = -1;
    return {out, err, status};
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

class Control : public ::testing::Test {
 protected:
  // Each test needs the real zub and is skipped without it. tmp, home, bin and app are made inside
  // the test folder; the vault folder and settings file are left to the commands.
  void SetUp() override {
    zub_ = testing::real_zub();
    if (zub_.empty()) GTEST_SKIP() << "the real zub is not built";
    for (const char* d : {"tmp", "home", "bin", "app"}) ::mkdir((dir / d).c_str(), 0700);
  }

  // zub-vault with `args` (R, Z, S and a leading D/ stand for the vault
  // folder, the archiver, the settings file and the test folder), secrets on
  // `input`.
  // The environment of every run: this test's HOME, TMPDIR and PATH (the
  // stand-in Codex's folder first), no keychain bus unless `no_bus` is off.
  Env env(Env extra = {}) const {
    // LOCALAPPDATA and ZUB_STATE_DIR are removed so no host value leaks in. The bus address points
    // at dir/"no-bus", which SetUp does not make.
    Env e = {{"HOME", dir / "home"},
             {"TMPDIR", dir / "tmp"},
             {"PATH", (dir / "bin") + ":/usr/bin:/bin"},
             {"LOCALAPPDATA", std::nullopt},
             {"ZUB_STATE_DIR", std::nullopt}};
    if (no_bus) e.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Every R, Z or S argument is replaced by the vault folder, the zub path or the settings path.
  process::Output run(std::vector<std::string> args, std::string_view input = {}, Env extra = {}) {
    for (auto& a : args) {
      if (a == "R") a = repo;
      if (a == "Z") a = zub_;
      if (a == "S") a = settings;
      // a leading placeholder only: a real path holds "D/" wherever the
      // random name of a folder ends in "D"
      if (a.rfind("D/", 0) == 0) a = dir.path() + a.substr(1);
    }
    // in the test's folder: a relative --repo (a folder named "status") lands there
    auto r = process::run({.program = vault_bin(), .args = args, .env = env(std::move(extra)), .cwd = dir.path()},
                          {.input = input, .timeout = std::chrono::seconds(120)});
    // A failed run is recorded as a test failure and yields a default Output.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : process::Output{};
  }

  // dir is declared before repo and settings, which are built from its path in declaration order.
  TempDir dir;
  const std::string repo = dir / "vault-data";
  const std::string settings = dir / "app/vault-settings.json";
  std::string zub_;
  // True for the tests without a keychain; the session tests set it false to use the keyring
  // session's bus.
  bool no_bus = true;
};

// One expected run: arguments with placeholders, standard input, exact standard output, standard
// error and exit code.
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
  // Exit code 2 is a usage error. Standard error must start with the usage line and contain err;
  // the full usage text is checked in control_args_test.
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
  // A second positional after status is accepted. A single password line is a mismatch, while no
  // input fails the length check first; "1234567" has seven characters. A CR inside a password is
  // refused. Port 9 on the loopback gives an unreachable health result with exit 0. Connect to
  // that origin fails at its start, so the stopped event comes before the error. A missing zub
  // fails before any session, so nothing is printed.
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
  // None of these runs may create the vault folder or the settings file.
  EXPECT_NE(::access(repo.c_str(), F_OK), 0) << "the vault was touched";
  EXPECT_FALSE(process::testing::exists(settings));
}

TEST_F(Control, RoutingOfTerminalCommandLines) {
  // a search for a control word is the terminal's search, not a control usage error
  const auto search = run({"--repo", "R", "--zub", "Z", "search", "status"});
  // The terminal side reports with "Error: " and exit 1, unlike the control side's usage errors.
  EXPECT_EQ(search.exit_code, 1);
  EXPECT_EQ(search.err.rfind("Error: ", 0), 0u) << search.err;
  // Here "status" is the --repo value, a relative folder in the test folder, and search is the
  // word.
  const auto folder = run({"--repo", "status", "--zub", "Z", "search", "x"});
  EXPECT_EQ(folder.err.rfind("Error: ", 0), 0u) << folder.err;
  // --help alone has no control word and prints the terminal side's help with exit 0.
  const auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("ZUB encrypted conversation vault"), std::string::npos);
}

TEST_F(Control, MissingStandardStreamsGetTheNullDevice) {
  // all three closed: the result line and the error line go nowhere, and no
  // file the command opens (the vault's lock, the settings) takes their place
  const auto closed = [&](const std::string& word) {
    // The shell closes all three streams before starting zub-vault and then prints its exit code,
    // so "rc=" is the only output.
    auto r = process::run({.program = "/bin/sh",
                           .args = {"-c", "\"$0\" --repo \"$1\" --zub \"$2\" --settings \"$3\" " + word +
                                              " <&- >&- 2>&-; echo rc=$?",
                                    vault_bin(), repo, zub_, settings},
                           .env = env()});
    return r.ok() ? r->out : std::string("<failed>");
  };
  EXPECT_EQ(closed("status"), "rc=0\n");
  EXPECT_EQ(closed("create"), "rc=1\n");  // no input: the short-password refusal
  ::mkdir(repo.c_str(), 0700);
  EXPECT_EQ(closed("lock"), "rc=1\n");  // the keychain without a bus
  EXPECT_FALSE(process::testing::exists(settings));
}

TEST_F(Control, CreateWithCrLfLinesAndNoKeychainWarns) {
  // Both password lines end in CR LF. The run must still exit 0 with an empty standard error,
  // reporting the missing keychain as the JSON warning.
  const auto made = run({"--repo", "R", "--zub", "Z", "--settings", "S", "create"}, "long password\r\nlong password\r\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const json line = json::parse(made.out);
  EXPECT_EQ(made.out.back(), '\n');
  // The result is exactly one line: its only line feed is the last byte.
  EXPECT_EQ(made.out.find('\n'), made.out.size() - 1);
  EXPECT_EQ(line["warning"], kKeychainWarning);
  // The recovery key is the first field of the result.
  EXPECT_EQ(made.out.rfind("{\"recovery_key\": \"", 0), 0u) << made.out;
  EXPECT_TRUE(process::testing::exists(settings));
  // the password reached zub without its line end
  auto listed = process::run({.program = zub_, .args = {"backup", "list", repo, "--password-stdin", "--json"},
                              .env = {{"ZUB_STATE_DIR", repo + ".state"}}},
                             {.input = "long password\n"});
  // Listing the vault with the bare password works only if create dropped the CR.
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->exit_code, 0) << listed->err;

  // "plain" is a regular file, so a settings path below it cannot be written and both warnings are
  // joined by a line feed.
  write_text(dir / "plain", "a file");
  const auto both = run({"--repo", "D/second", "--zub", "Z", "--settings", "D/plain/vault-settings.json", "create"},
                        "long password\nlong password\n");
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_EQ(json::parse(both.out)["warning"], std::string(kKeychainWarning) + "\n" + std::string(kSettingsWarning));

  // R was created above, so a second create there is refused with exit 1.
  const auto exists = run({"--repo", "R", "--zub", "Z", "create"}, "long password\nlong password\n");
  EXPECT_EQ(exists.err, "error: This folder already exists. Choose a new folder, or use Unlock existing vault.\n");
  EXPECT_EQ(exists.exit_code, 1);
}

TEST_F(Control, HealthAgainstTheTestRelay) {
  ::mkdir((dir / "relay").c_str(), 0700);
  Relay relay(dir / "relay");
  // SSL_CERT_FILE makes each run trust the test relay's certificate authority.
  const Env trust = {{"SSL_CERT_FILE", dir / "relay/ca.pem"}};
  // A trailing slash on the origin is accepted.
  const auto good = run({"--repo", "R", "--zub", "Z", "--origin", relay.origin() + "/", "health"}, "", trust);
  EXPECT_EQ(good.out, "{\"reachable\": true, \"enrollment_open\": true}\n") << good.err;
  // An HTML body counts as unreachable, JSON without enrollment_open as reachable with null, and
  // status 503 as unreachable whatever the body says.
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
  // Plain http to the same port is refused before any request, yet health still exits 0 with an
  // unreachable result.
  const std::string plain = "http://localhost:" + relay.origin().substr(relay.origin().rfind(':') + 1);
  const auto refused = run({"--repo", "R", "--zub", "Z", "--origin", plain, "health"}, "", trust);
  EXPECT_EQ(refused.out, "{\"reachable\": false, \"enrollment_open\": null}\n");
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(relay.requests().size(), seen) << "nothing was fetched from a refused origin";
  const std::string log = relay.requests();
  // Four requests were logged, one line for each fetched health run above.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

// Inside the keyring session started below.
TEST_F(Control, DISABLED_InSession) {
  no_bus = false;
  // The Codex from install_fake_codex goes into the bin folder that heads PATH.
  const std::string codex = testing::install_fake_codex(dir / "bin");
  const std::string home = dir / "home";
  const auto ready = [&] {
    return std::string("{\"state\": \"ready\", \"message\": \"Vault ready \xC2\xB7 ") + "0 snapshots\", \"snapshots\": 0}\n";
  };
  const auto lookup = [&] {
    // Reads the saved password back from the Secret Service, with the vault folder as the account.
    auto r = process::run({.program = "secret-tool", .args = {"lookup", "service", "zub-chat-vault", "account", repo}});
    return r.ok() ? r->out : "<failed>";
  };
  const auto made = run({"--repo", "R", "--zub", "Z", "--settings", "S", "create"}, "long password\nlong password\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // With a working keychain the warning is empty and the password is saved.
  EXPECT_EQ(json::parse(made.out)["warning"], "");
  EXPECT_EQ(lookup(), "long password");
  expect_case({{}, "", ready(), "", 0}, run({"--repo", "R", "--zub", "Z", "status"}));

  const std::string locked = "{\"message\": \"Locked. The saved password was removed; running operations may finish.\"}\n";
  // Locking twice gives the same message, and afterwards no password is saved.
  expect_case({{}, "", locked, "", 0}, run({"--repo", "R", "--zub", "Z", "lock"}));
  expect_case({{}, "", locked, "", 0}, run({"--repo", "R", "--zub", "Z", "lock"}));
  EXPECT_EQ(lookup(), "");
  expect_case({{}, "", "{\"state\": \"locked\", \"message\": \"Enter your password to unlock this vault.\"}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "status"}));

  // A wrong password fails with zub's list error and changes neither the keychain nor the settings
  // file.
  const std::string before = read_text(settings);
  const auto wrong = run({"--repo", "R", "--zub", "Z", "--settings", "S", "unlock"}, "wrong password\n");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err.rfind("error: ZUB operation list failed", 0), 0u) << wrong.err;
  EXPECT_EQ(lookup(), "");
  EXPECT_EQ(read_text(settings), before);
  // A trailing CR LF is accepted and the password is saved again.
  const auto right = run({"--repo", "R", "--zub", "Z", "--settings", "S", "unlock"}, "long password\r\n");
  expect_case({{}, "", "{\"message\": \"Unlocked. Windows will remember the password for this vault.\"}\n", "", 0}, right);
  EXPECT_EQ(lookup(), "long password");

  write_text(dir / "notes.md", "# Seed list\nbeans, peas\n");
  expect_case({{}, "", "{\"imported\": 1}\n", "", 0}, run({"--repo", "R", "--zub", "Z", "import-file", "D/notes.md"}));
  expect_case({{}, "", "{\"imported\": 1}\n", "", 0}, run({"import-file", "D/notes.md", "--repo", "R", "--zub", "Z"}));
  // files is checked only for its exit code and the start of its JSON line.
  const auto files = run({"--repo", "R", "--zub", "Z", "files"});
  EXPECT_EQ(files.exit_code, 0) << files.err;
  EXPECT_EQ(files.out.rfind("{\"count\": 0, \"bytes\": 0, \"folder\": \"", 0), 0u) << files.out;

  // found is true now that a Codex is on PATH, though nothing is registered yet.
  expect_case({{}, "", "{\"state\": \"missing\", \"message\": \"Not connected yet. Click Connect to Codex.\", \"found\": true}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "codex-status"}));
  ::unlink(settings.c_str());
  // With the settings file removed, codex-connect writes a fresh one that holds the Codex path it
  // found.
  expect_case({{}, "", "{\"message\": \"Connection saved. Restart Codex to load it, then ask it to search zub-vault.\"}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "--settings", "S", "codex-connect"}));
  EXPECT_EQ(json::parse(read_text(settings))["codex"], codex);
  const json registration = json::parse(read_text(testing::fake_codex_state(home) + "/registration.json"));
  // The registration runs the resolved path of zub-vault with serve as its last argument.
  EXPECT_EQ(registration["transport"]["command"], platform::current().realpath(vault_bin()).value());
  EXPECT_EQ(registration["transport"]["args"].back(), "serve");
  expect_case({{}, "", "{\"state\": \"connected\", \"message\": \"Codex is configured for this vault.\", \"found\": true}\n", "", 0},
              run({"--repo", "R", "--zub", "Z", "codex-status"}));
  // the registered command serves this vault over MCP: it is the terminal side
  const auto args = registration["transport"]["args"].get<std::vector<std::string>>();
  // "serve" is no control word, so Codex's launch of the server takes the terminal side.
  EXPECT_EQ(cli::command_word(args), "serve");
}

// Inside a keyring session: connect against the stand-in relay.
TEST_F(Control, DISABLED_ConnectSession) {
  no_bus = false;
  ::mkdir((dir / "relay").c_str(), 0700);
  Relay relay(dir / "relay");
  const Env trust = {{"SSL_CERT_FILE", dir / "relay/ca.pem"}};
  const auto created = run({"--repo", "R", "--zub", "Z", "create"}, "long password\nlong password\n");
  ASSERT_EQ(created.exit_code, 0) << created.err;
  ASSERT_EQ(json::parse(created.out)["warning"], "") << "the password did not reach the keychain";
  // Interactive does not replace placeholders, so real paths are given.
  const std::vector<std::string> connect = {"--repo", repo, "--zub", zub_, "--origin", relay.origin(), "connect"};
  const std::string stopped = "{\"event\": \"stopped\", \"revoked\": true}\n";
  {
    Interactive s(connect, env(trust));
    const std::string first = s.line();
    // a session that did not start has ended: what follows would write into a closed pipe
    ASSERT_EQ(first.rfind("{\"event\": \"connected\", \"url\": \"https://127.0.0.1/mcp/dev-", 0), 0u)
        << first << std::get<1>(s.finish());
    EXPECT_EQ(json::parse(first)["code"], "123-456");
    // "hello" asks for nothing and the padded new-code is trimmed; the test relay answers with the
    // same code again.
    s.send("hello\n  new-code \n");
    EXPECT_EQ(s.line(), "{\"event\": \"code\", \"code\": \"123-456\"}\n");
    // The first key of the relay's pairings names the device, whose pair request is then scripted
    // to fail with 503.
    const std::string device = relay.state()["pairings"].begin().key();
    relay.script({{"POST /devices/" + device + "/pair", {{"status", 503}, {"body", "busy"}}}});
    s.send("new-code\n");
    EXPECT_EQ(s.line(),
              "{\"event\": \"error\", \"message\": \"The public service is unavailable or did not allow this "
              "action (HTTP 503).\"}\n");
    // An empty script restores the relay's normal answers.
    relay.script(json::object());
    // "stopping" is no stop line but " stop " is, and the new-code after it is never read.
    s.send("stopping\n stop \nnew-code\n");
    EXPECT_EQ(s.line(), stopped);
    const auto [out, err, status] = s.finish();
    // Nothing follows the stopped event, and a stop line ends with exit 0.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
  }
  // the end of the input at once
  const auto quick = run(connect, "", trust);
  EXPECT_EQ(quick.exit_code, 0) << quick.err;
  ASSERT_NE(quick.out.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(quick.out.substr(0, quick.out.find('\n')))["event"], "connected");
  EXPECT_EQ(quick.out.substr(quick.out.find('\n') + 1), stopped);
  EXPECT_EQ(quick.err, "");
  {
    // SIGTERM while the relay's request works on the vault: the session stops
    // through the connection, which waits for that request, so its workspace
    // is gone before the process ends (by the signal)
    Interactive s(connect, env(trust));
    ASSERT_EQ(json::parse(s.line())["event"], "connected");
    std::thread request([&] { relay.send({{"id", 1}, {"method", "search"}, {"args", {{"query", "x"}}}}, 30'000); });
    bool working = false;
    // Up to 1000 checks 5 ms apart, about 5 s in all, for a zub-chat- workspace in TMPDIR showing
    // that the request is working on the vault.
    for (int i = 0; i < 1000 && !working; ++i) {
      working = !testing::entries_with_prefix(dir / "tmp", "zub-chat-").empty();
      if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(working) << "the request never took a workspace";
    ::kill(s.pid(), SIGTERM);
    // The stopped event still comes before the process ends by the signal.
    EXPECT_EQ(s.line(), stopped);
    const auto [out, err, status] = s.finish();
    request.join();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << err;
    // The workspace is gone, so stop waited for the request in flight.
    EXPECT_TRUE(testing::entries_with_prefix(dir / "tmp", "zub-chat-").empty());
  }
  // a locked vault: the start fails, "stopped" comes first, then the error line
  ASSERT_EQ(run({"--repo", "R", "--zub", "Z", "lock"}).exit_code, 0);
  const auto locked = run(connect, "", trust);
  EXPECT_EQ(locked.out, "{\"event\": \"stopped\", \"revoked\": false}\n");
  EXPECT_EQ(locked.err, "error: Vault is locked. Run the unlock command in a terminal first.\n");
  EXPECT_EQ(locked.exit_code, 1);
}

TEST_F(Control, ConnectAgainstTheTestRelayInASession) {
  // Skipped without the keyring tools; otherwise this test binary reruns itself for one DISABLED_
  // test inside a keyring session, and that run's pass line is required.
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home;
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password", "Control.DISABLED_ConnectSession");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

TEST_F(Control, KeychainCommandsInASession) {
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home;
  // Same wrapper for the keychain commands test.
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password", "Control.DISABLED_InSession");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace zub::vault
