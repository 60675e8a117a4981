// What the desktop application relies on in the real `zub backup`: its error
// lines and exit codes, the writer lock and password texts, sorted JSON
// objects, the restore line. Subcommands not built yet are skipped with the
// program's own words.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/real_zub.h"
#include "util/process/testing.h"

namespace engine {
namespace {

using zub::process::testing::exists;
using zub::process::testing::TempDir;
using zub::process::testing::write_text;

// Long enough to pass init's 8-character minimum, which InitAnswersAndRefuses checks.
const std::string kPassword = "contract password";

// One run of the real zub with `input` on stdin and a private state folder.
zub::process::Output zub_run(const std::vector<std::string>& args, std::string_view input, const TempDir& state,
                             std::vector<std::string> prefix = {}) {
  // With a prefix, its first element is the program and the real zub becomes one of its arguments,
  // so setpriv can run zub as another user.
  zub::process::Command c;
  if (prefix.empty()) {
    c.program = testing::real_zub();
  } else {
    c.program = prefix[0];
    c.args.assign(prefix.begin() + 1, prefix.end());
    c.args.push_back(testing::real_zub());
  }
  c.args.insert(c.args.end(), args.begin(), args.end());
  // HOME points into the private state folder. ZUB_STATE_DIR and ZUB_PASSWORD are given no value,
  // so the password can reach zub only on standard input.
  c.env = {{"HOME", state.path()}, {"ZUB_STATE_DIR", std::nullopt}, {"ZUB_PASSWORD", std::nullopt}};
  auto r = zub::process::run(c, {.input = input, .timeout = std::chrono::seconds(120)});
  // A failed run, such as one that could not start, is recorded as a test failure and an empty
  // Output is returned, so callers go on to their own expectations instead of crashing.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : zub::process::Output{};
}

// Trailing line feeds are dropped first, so "a\nb\n\n" gives "b". Text without a line feed is
// returned whole, and empty text gives empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The one object of a --json result: members in ascending key order, a line
// feed after it, nothing else.
nlohmann::ordered_json expect_sorted_object(const std::string& out) {
  EXPECT_FALSE(out.empty());
  if (out.empty()) return {};
  EXPECT_EQ(out.back(), '\n');
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
  // the check below reports it with the output.
  auto v = nlohmann::ordered_json::parse(out, nullptr, false);
  EXPECT_TRUE(v.is_object()) << out;
  if (!v.is_object()) return {};
  // Each key must be strictly greater than the one before it.
  std::string previous;
  for (const auto& [k, _] : v.items()) {
    EXPECT_LT(previous, k) << "keys out of order in " << out;
    previous = k;
  }
  return v;
}

// Each test gets its own work folder, holding the repository and sources, and its own state
// folder, used as HOME.
class Contract : public ::testing::Test {
 protected:
  std::string repo() const { return work / "repo"; }
  void init() {
    const auto o = zub_run({"backup", "init", repo(), "--password-stdin", "--json"}, kPassword + "\n", state);
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }
  // A small folder of Debian's own documentation.
  std::string make_source() {
    const std::string src = work / "src";
    // cp must both start and exit 0; note.txt adds one file with known contents.
    auto cp = zub::process::run({.program = "cp", .args = {"-r", "/usr/share/doc/coreutils", src}});
    EXPECT_TRUE(cp.ok() && cp->exit_code == 0);
    write_text(src + "/note.txt", "hello\n");
    return src;
  }
  TempDir work, state;
};

// The "l" archive command on a missing file must print exactly one error line and exit 1, while an
// unknown option is a usage error with exit 2.
TEST_F(Contract, AFailedCommandIsOneErrorLineAndExitOne) {
  // an archive command: the rule is the program's, not the backup side's
  const auto o = zub_run({"l", work / "missing.zub"}, "", state);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "error: No such file or directory (os error 2)\n");
  const auto usage = zub_run({"--no-such-option"}, "", state);
  EXPECT_EQ(usage.exit_code, 2);
}

TEST_F(Contract, FailuresAreOneErrorLineAndExitOne) {
  REQUIRE_BACKUP_COMMANDS("list");
  // A place with no repository gives nothing on stdout, exit 1, and a last stderr line starting
  // with "error: " (rfind at position 0 is a prefix test).
  const auto o = zub_run({"backup", "list", work / "nothing-here", "--password-stdin", "--json"}, kPassword + "\n", state);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(last_line(o.err).rfind("error: ", 0), 0u) << o.err;
}

TEST_F(Contract, InitAnswersAndRefuses) {
  REQUIRE_BACKUP_COMMANDS("init");
  // Empty input and a too-short password are refused with distinct texts before the real init is
  // tried.
  const auto none = zub_run({"backup", "init", repo(), "--password-stdin", "--json"}, "", state);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(last_line(none.err), "error: --password-stdin: the new password is missing from standard input");
  const auto short_pw = zub_run({"backup", "init", repo(), "--password-stdin", "--json"}, "short\n", state);
  EXPECT_EQ(short_pw.exit_code, 1);
  EXPECT_EQ(last_line(short_pw.err), "error: use a password of at least 8 characters");

  const auto o = zub_run({"backup", "init", repo(), "--password-stdin", "--json"}, kPassword + "\n", state);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto v = expect_sorted_object(o.out);
  EXPECT_EQ(v.value("kind", ""), "backup-init");
  EXPECT_EQ(v.value("repository", ""), repo());
  ASSERT_TRUE(v.contains("recovery_key") && v["recovery_key"].is_string());
  EXPECT_FALSE(v["recovery_key"].get<std::string>().empty());

  // A second init into the same place is refused. Only the tail of the line is compared, because
  // its head names the place as zub prints it.
  const auto again = zub_run({"backup", "init", repo(), "--password-stdin", "--json"}, kPassword + "\n", state);
  EXPECT_EQ(again.exit_code, 1);
  const std::string tail = " is not empty; a repository needs a new or empty place";
  const std::string line = last_line(again.err);
  ASSERT_GE(line.size(), tail.size()) << again.err;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(again.out, "");
}

TEST_F(Contract, ListPasswordTexts) {
  REQUIRE_BACKUP_COMMANDS("init", "list");
  init();
  // A wrong password, then no input at all, then the right password ended by CRLF, which zub must
  // accept.
  const auto wrong = zub_run({"backup", "list", repo(), "--password-stdin", "--json"}, "not the password\n", state);
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(last_line(wrong.err), "error: wrong password or recovery key (or not the key for this repository)");
  const auto none = zub_run({"backup", "list", repo(), "--password-stdin", "--json"}, "", state);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(last_line(none.err), "error: --password-stdin: nothing was written to standard input");
  const auto ok = zub_run({"backup", "list", repo(), "--password-stdin", "--json"}, kPassword + "\r\n", state);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const auto v = expect_sorted_object(ok.out);
  EXPECT_EQ(v.value("kind", ""), "backup-list");
  EXPECT_TRUE(v["snapshots"].is_array() && v["snapshots"].empty());
}

TEST_F(Contract, RunThenRestoreGivesTheSameFiles) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "restore");
  init();
  const std::string src = make_source();
  // The run answer must carry the snapshot fields the application reads, be snapshot 1 of the new
  // repository, and report its counters as unsigned numbers with nothing skipped.
  const auto run = zub_run({"backup", "run", repo(), src, "--password-stdin", "--json"}, kPassword + "\n", state);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto v = expect_sorted_object(run.out);
  EXPECT_EQ(v.value("kind", ""), "backup-run");
  ASSERT_TRUE(v["snapshot"].is_object());
  for (const char* k : {"host", "id", "seq", "skipped", "source", "time"}) EXPECT_TRUE(v["snapshot"].contains(k)) << k;
  EXPECT_EQ(v["snapshot"]["seq"], 1);
  for (const char* k : {"files", "bytes", "new_bytes", "skipped"}) EXPECT_TRUE(v[k].is_number_unsigned()) << k;
  EXPECT_EQ(v["skipped"], 0);

  const std::string dest = work / "restored";
  // Restore is run without --json; its one stdout line is matched, then diff -r exiting 0 shows
  // the restored tree equals the source.
  const auto r = zub_run({"backup", "restore", repo(), "latest", dest, "--password-stdin"}, kPassword + "\n", state);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("restored [0-9]+ files from snapshot #1 in [0-9]+\\.[0-9]s, all verified\n")))
      << r.out;
  auto diff = zub::process::run({.program = "diff", .args = {"-r", src, dest}});
  ASSERT_TRUE(diff.ok());
  EXPECT_EQ(diff->exit_code, 0) << diff->out;
}

TEST_F(Contract, UnreadableFileExitsThreeAfterItsJson) {
  REQUIRE_BACKUP_COMMANDS("init", "run");
  // Root can read any file whatever its mode, so zub has to run as uid and gid 65534 under setpriv
  // for one file to be truly unreadable.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run zub as another user (setpriv)";
  init();
  const std::string src = make_source();
  // secret.txt is the file that mode 0 makes unreadable. Ownership of both folders goes to 65534
  // so zub can still write its repository and state.
  write_text(src + "/secret.txt", "unreadable\n");
  // everything belongs to nobody, who cannot read the one file
  auto chown = zub::process::run({.program = "chown", .args = {"-R", "65534:65534", work.path(), state.path()}});
  ASSERT_TRUE(chown.ok() && chown->exit_code == 0);
  ASSERT_EQ(::chmod((src + "/secret.txt").c_str(), 0), 0);
  const auto o = zub_run({"backup", "run", repo(), src, "--password-stdin", "--json"}, kPassword + "\n", state,
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // Exit 3 still comes with the full JSON answer, counting the one skipped file in both the run
  // and the snapshot.
  EXPECT_EQ(o.exit_code, 3) << o.err;
  const auto v = expect_sorted_object(o.out);
  EXPECT_EQ(v["skipped"], 1);
  EXPECT_EQ(v["snapshot"]["skipped"], 1);
}

TEST_F(Contract, HeldWriterLockIsRefusedWithItsText) {
  REQUIRE_BACKUP_COMMANDS("init", "run");
  init();
  const std::string src = make_source();
  ::mkdir((repo() + "/locks").c_str(), 0700);
  // A lock file written by hand stands for a writer that is running or was interrupted. zub must
  // quote its contents and say where the file lies.
  write_text(repo() + "/locks/writer", "pid 4242 since 1700000000\n");
  const auto o = zub_run({"backup", "run", repo(), src, "--password-stdin", "--json"}, kPassword + "\n", state);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(last_line(o.err),
            "error: another backup is writing to this repository (pid 4242 since 1700000000), or one was interrupted: "
            "if none is running, delete locks/writer in " + repo());
}

TEST_F(Contract, ForgetTakesNoJsonAndCheckPasses) {
  REQUIRE_BACKUP_COMMANDS("init", "run", "forget", "check");
  init();
  const std::string src = make_source();
  ASSERT_EQ(zub_run({"backup", "run", repo(), src, "--password-stdin", "--json"}, kPassword + "\n", state).exit_code, 0);
  // --json is refused for forget, with a text naming the commands that take it.
  const auto json = zub_run({"backup", "forget", repo(), "--keep-last", "1", "--json", "--password-stdin"},
                            kPassword + "\n", state);
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(last_line(json.err), "error: --json works with backup init, run and list");
  // Keeping only the last snapshot, with pruning, must leave a repository that a full data check
  // passes.
  const auto forget = zub_run({"backup", "forget", repo(), "--keep-last", "1", "--keep-daily", "0", "--keep-weekly",
                               "0", "--keep-monthly", "0", "--prune", "--password-stdin"},
                              kPassword + "\n", state);
  EXPECT_EQ(forget.exit_code, 0) << forget.err;
  const auto check = zub_run({"backup", "check", repo(), "--read-data", "--password-stdin"}, kPassword + "\n", state);
  EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST_F(Contract, SigtermReleasesTheWriterLock) {
  REQUIRE_BACKUP_COMMANDS("init", "run");
  init();
  // a large sparse file keeps the backup busy long enough to be interrupted
  const std::string src = work / "big";
  ::mkdir(src.c_str(), 0755);
  {
    // Seeking to 16 GiB minus one byte and writing a single byte makes a sparse 16 GiB file.
    std::ofstream f(src + "/sparse.bin", std::ios::binary);
    f.seekp((std::streamoff{16} << 30) - 1);
    f.put('x');
  }
  // Started directly rather than through zub_run, because the test needs the pid to signal the
  // child while it runs.
  zub::process::Command c{.program = testing::real_zub(),
                          .args = {"backup", "run", repo(), src, "--password-stdin", "--json"},
                          .env = {{"HOME", state.path()}}};
  auto child = zub::process::start(c);
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  zub::Result<zub::process::Output> out = zub::Error::other("not run");
  // communicate blocks until the child ends, so it runs on its own thread while this one watches
  // for the lock file.
  std::thread driver([&] { out = child->communicate({.input = kPassword + "\n", .timeout = std::chrono::seconds(120)}); });
  bool seen = false;
  // Polls every 50 ms, up to 400 times.
  for (int i = 0; i < 400 && !seen; ++i) {  // up to 20 s
    seen = exists(repo() + "/locks/writer");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The signal is sent only once the lock exists; otherwise the backup is left to finish. The join
  // waits in either case, before any assertion can return early.
  if (seen) ::kill(pid, SIGTERM);
  driver.join();
  ASSERT_TRUE(seen) << "the backup never took its writer lock";
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->exit_code, 0);
  // A nonzero exit shows the signal ended the run, and the lock file must be gone afterwards.
  EXPECT_FALSE(exists(repo() + "/locks/writer")) << "the lock outlived a backup ended by SIGTERM";
}

}  // namespace
}  // namespace engine
