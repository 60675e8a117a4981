// zub backup run with the change-journal and shadow-copy options on a system
// that has neither: the fixed lines, where they go, the exit codes, and what
// --vss leaves untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/run_result_json.h"
#include "backup/testing.h"
#include "cli/testing.h"

namespace backup {
namespace {

using cli::testing::Outcome;
using cli::testing::run_zub_with;
using testing::TempDir;

// The one line the change-journal check prints on a system without a usable journal; the tests
// expect it exactly once.
constexpr const char* kJournalLine =
    "change journal: full scan needed: the change journal cannot be used: the change journal exists only on Windows "
    "(NTFS)\n";

// Fixture with a one-file source and an initialised repository. Unlike RunCli it sets no host
// variables.
struct WindowsOptions : ::testing::Test {
  TempDir dir;
  std::string repo = dir / "repo";
  std::string src = dir / "src";

  void SetUp() override {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    std::ofstream(src + "/a") << "alpha";
    ASSERT_EQ(zub({"backup", "init", repo}).status, 0);
  }
  Outcome zub(std::vector<std::string> args) {
    cli::testing::Invocation inv{std::move(args), "", "", {}};
    inv.env = {{"ZUB_PASSWORD", "password123"}, {"ZUB_NEW_PASSWORD", "password123"}, {"ZUB_STATE_DIR", dir / "state"}};
    return run_zub_with(inv);
  }
  // Every file of the repository with its size, to see that nothing changed.
  std::string repo_files() {
    // Sorted, so that two listings compare equal only when no file was added, removed or resized,
    // whatever order find returns them in.
    return testing::run_program({"/bin/sh", "-c", fmt::format("cd '{}' && find . -type f -printf '%p %s\\n' | sort", repo)})
        .out;
  }
};

TEST_F(WindowsOptions, UsnCheckSaysOnceThatTheJournalIsMissingAndBacksUpEverything) {
  // Each option alone prints the journal line first, before the snapshot summary, with exit 0 and
  // nothing on standard error.
  for (const char* opt : {"--usn-check", "--usn"}) {
    const auto r = zub({"backup", "run", repo, src, opt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string(kJournalLine) + "snapshot #")) << r.out;
    const std::string rest = r.out.substr(std::string(kJournalLine).size());
    // After that first line, no other text mentions the change journal.
    EXPECT_EQ(rest.find("change journal"), std::string::npos) << r.out;  // no comparison lines
    // Even --usn writes no "journal scan" text here.
    EXPECT_EQ(r.out.find("journal scan"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // both together: begin runs once
  const auto both = zub({"backup", "run", repo, src, "--usn", "--usn-check"});
  EXPECT_EQ(both.status, 0);
  // Searching from position 1 finds no second copy of the line.
  EXPECT_EQ(both.out.find(kJournalLine, 1), std::string::npos) << both.out;
}

TEST_F(WindowsOptions, UsnCheckLineGoesToStandardErrorUnderJson) {
  // Under --json the journal line moves to standard error, so standard output holds only the
  // object.
  const auto r = zub({"backup", "run", repo, src, "--usn-check", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kJournalLine);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["usn_missed"], false);
  EXPECT_EQ(j["vss"], false);
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["snapshot"]["seq"], 1);
}

TEST_F(WindowsOptions, VssStopsBeforeTheRepositoryIsTouched) {
  const std::string before = repo_files();
  // a held writer lock would fail any run that takes it
  ASSERT_EQ(::mkdir((repo + "/locks").c_str(), 0755) == 0 || errno == EEXIST, true);
  std::ofstream(repo + "/locks/writer") << "held by someone else";
  // The listing with the planted lock is the baseline that every failing --vss run must leave
  // unchanged.
  const std::string locked = repo_files();
  // Plain, --json and --usn-check: each must stop with exit 1.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--json"}, {"--usn-check"}}) {
    std::vector<std::string> args{"backup", "run", repo, src, "--vss"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = zub(args);
    EXPECT_EQ(r.status, 1);
    const std::string lines = fmt::format(
        "error: no shadow copy: {} is not on a local drive letter, and only local volumes can be shadow copied\n"
        "nothing was backed up; use --vss-fallback to back up the live files when a shadow copy is not possible\n",
        src);
    // With --usn-check the check has already begun and printed its line to standard output, while
    // the errors still go to standard error.
    if (extra.empty() || extra[0] == "--json") {
      EXPECT_EQ(r.err, lines);
      EXPECT_EQ(r.out, "");  // no JSON object either
    } else {
      EXPECT_EQ(r.out, kJournalLine);
      EXPECT_EQ(r.err, lines);
    }
    EXPECT_EQ(repo_files(), locked);
  }
  // Confirms the planted lock changed the listing, so the equality checks above are not vacuous.
  EXPECT_NE(before, locked);
  // A drive-letter path gets past the local-drive test and fails on the platform instead, with a
  // different first line.
  const auto drive = zub({"backup", "run", repo, "C:/data", "--vss"});
  EXPECT_EQ(drive.status, 1);
  EXPECT_TRUE(drive.err.starts_with("error: no shadow copy: shadow copies exist only on Windows\n")) << drive.err;
}

TEST_F(WindowsOptions, VssFallbackBacksUpTheLiveFilesWithExitFour) {
  const std::string warnings = fmt::format(
      "warning: no shadow copy: {} is not on a local drive letter, and only local volumes can be shadow copied\n"
      "warning: backing up the live files instead; files that are open or changing may be inconsistent\n",
      src);
  // Without --json the warnings go to standard error and the summary still follows on standard
  // output, with exit 4.
  const auto text = zub({"backup", "run", repo, src, "--vss-fallback"});
  EXPECT_EQ(text.status, 4);
  EXPECT_EQ(text.err, warnings);
  EXPECT_TRUE(text.out.starts_with("snapshot #1 ")) << text.out;
  // --vss-fallback alone and together with --vss give the same warnings and exit 4, and `vss` is
  // false because the live files were read.
  for (const std::vector<std::string>& opts : {std::vector<std::string>{"--vss-fallback"}, {"--vss", "--vss-fallback"}}) {
    std::vector<std::string> args{"backup", "run", repo, src, "--json"};
    args.insert(args.end(), opts.begin(), opts.end());
    const auto r = zub(args);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, warnings);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["vss"], false);
    EXPECT_EQ(j["exit_code"], 4);
    EXPECT_EQ(j["usn_missed"], false);
    EXPECT_EQ(j["snapshot"]["source"], src);
  }
}

// A skipped file outranks the fallback: the exit is 3 rather than 4.
TEST_F(WindowsOptions, VssFallbackWithASkippedFileExitsThree) {
  if (!testing::can_run_as_nobody()) GTEST_SKIP() << "setpriv cannot drop privileges here";
  const TempDir other;
  ASSERT_EQ(::chmod(other.path().c_str(), 0777), 0);
  const std::string s = other / "s", r = other / "r", st = other / "state", out = other / "out.json";
  // secret is left unreadable to the unprivileged user.
  ASSERT_EQ(std::system(fmt::format("mkdir '{0}' && echo hi > '{0}/ok' && echo no > '{0}/secret' && chmod -R a+rX "
                                    "'{0}' && chmod 000 '{0}/secret'",
                                    s)
                            .c_str()),
            0);
  const std::string nobody = testing::as_nobody(other.path(), st);
  ASSERT_EQ(std::system(fmt::format("{} backup init '{}' >/dev/null", nobody, r).c_str()), 0);
  const int status =
      std::system(fmt::format("{} backup run '{}' '{}' --vss-fallback --json >'{}' 2>/dev/null", nobody, r, s, out)
                      .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream f(out);
  const auto j = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(f), {}));
  EXPECT_EQ(j["exit_code"], 3);
  EXPECT_EQ(j["skipped"], 1);
  EXPECT_EQ(j["vss"], false);
}

// The table covers all eight combinations of the three flags to pin the precedence down.
TEST(RunExitCode, SkippedThenMissedThenFallback) {
  struct Case {
    bool skipped, missed, fallback;
    int code;
  };
  const Case cases[] = {
      {false, false, false, 0}, {false, false, true, 4}, {false, true, false, 5}, {false, true, true, 5},
      {true, false, false, 3},  {true, false, true, 3},  {true, true, false, 3},  {true, true, true, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_exit_code(c.skipped, c.missed, c.fallback), c.code) << c.skipped << c.missed << c.fallback;
}

}  // namespace
}  // namespace backup
