// zub backup run and restore through the real program: the summary and
// timings lines, the backup-run object, exit codes, and restores that fail.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/testing.h"
#include "cli/testing.h"

namespace backup {
namespace {

using cli::testing::Outcome;
using cli::testing::run_zub_with;
using testing::TempDir;

// Each test gets a fresh temporary directory, a source of two files (5 and 70000 bytes, 70005 in
// all) and an initialised repository.
struct RunCli : ::testing::Test {
  TempDir dir;
  std::string repo = dir / "repo";
  std::string src = dir / "src";

  void SetUp() override {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    write("a", "alpha");
    // 5 + 70000 = 70005 bytes, which the summary shows as 68.4 KB (70005 / 1024 ≈ 68.37).
    write("b", std::string(70000, 'b'));
    // Init must succeed before any test body runs; a failed ASSERT in SetUp stops the test.
    const auto init = zub({"backup", "init", repo});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(src + "/" + rel, std::ios::binary) << content;
    // settled long before any run, so a second run reuses it
    ASSERT_EQ(std::system(fmt::format("touch -d @1600000000 '{}/{}'", src, rel).c_str()), 0);
  }
  // Runs the program with fixed passwords and a per-test state directory. COMPUTERNAME holds a tab
  // and quotes, and HOSTNAME is removed, so the host comes only from COMPUTERNAME.
  Outcome zub(std::vector<std::string> args) {
    cli::testing::Invocation inv{std::move(args), "", "", {}};
    inv.env = {{"ZUB_PASSWORD", "password123"}, {"ZUB_NEW_PASSWORD", "password123"},
               {"ZUB_STATE_DIR", dir / "state"}, {"COMPUTERNAME", "box\t\"1\""}, {"HOSTNAME", std::nullopt}};
    return run_zub_with(inv);
  }
};

// The first run reads everything. The second finds both files unchanged by their backdated times,
// so it reads 0 B and writes no pack.
TEST_F(RunCli, SummaryOfAFirstAndAnUnchangedRun) {
  const auto first = zub({"backup", "run", repo, src});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_match(first.out, std::regex("snapshot #1 \\([0-9a-f]{8}\\) saved: 2 files, 68\\.4 KB\n"
                                                     "  read 68\\.4 KB \\(0 of 2 files unchanged\\); 68\\.4 KB new data, "
                                                     "[0-9.]+ [KB]+ stored in 1 pack\\(s\\)\n"
                                                     "in [0-9]+\\.[0-9]s\n")))
      << first.out;
  // The second snapshot still reports 2 files and 68.4 KB: unchanged files count in the snapshot
  // without being read. --timings adds the time line before the total.
  const auto second = zub({"backup", "run", repo, src, "--timings"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out,
                               std::regex("snapshot #2 \\([0-9a-f]{8}\\) saved: 2 files, 68\\.4 KB\n"
                                          "  read 0 B \\(2 of 2 files unchanged\\); 0 B new data, 0 B stored in 0 pack\\(s\\)\n"
                                          "  time: read\\+chunk [0-9]+\\.[0-9]{2}s, hash [0-9]+\\.[0-9]{2}s, compress "
                                          "[0-9]+\\.[0-9]{2}s, encrypt [0-9]+\\.[0-9]{2}s, write\\+fsync [0-9]+\\.[0-9]{2}s\n"
                                          "in [0-9]+\\.[0-9]s\n")))
      << second.out;
}

TEST_F(RunCli, JsonIsTheOnlyOutput) {
  const auto r = zub({"backup", "run", repo, src, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  // The only newline is the last character, so the object is printed on a single line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  const auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // nlohmann::json objects iterate in sorted key order, so this compares the exact set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "bytes_read", "exit_code", "files", "kind", "meta_failures",
                                            "new_bytes", "packs", "secs", "skipped", "snapshot", "stored_bytes",
                                            "streams", "unchanged", "usn_missed", "vss"}));
  EXPECT_EQ(j["kind"], "backup-run");
  EXPECT_EQ(j["files"], 2);
  // 5 + 70000 bytes from the two source files.
  EXPECT_EQ(j["bytes"], 70005);
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["usn_missed"], false);
  EXPECT_EQ(j["vss"], false);
  EXPECT_TRUE(j["secs"].is_number_float());
  EXPECT_EQ(j["snapshot"]["seq"], 1);
  EXPECT_EQ(j["snapshot"]["host"], "box\t\"1\"");
  EXPECT_EQ(j["snapshot"]["source"], src);
  // Also checks the raw text: the tab and the quotes of the host must appear escaped as \t and \".
  EXPECT_NE(r.out.find(R"("host":"box\t\"1\"")"), std::string::npos) << r.out;
  // 64 characters, the length of a hex id of 32 bytes.
  EXPECT_EQ(j["snapshot"]["id"].get<std::string>().size(), 64u);
}

TEST_F(RunCli, UnreadableFileGivesExitThree) {
  // root reads everything: the run goes as an unprivileged user
  if (!testing::can_run_as_nobody()) GTEST_SKIP() << "setpriv cannot drop privileges here";
  // World-writable so the unprivileged user can create the repository, the state and the output
  // files there.
  const TempDir other;
  ASSERT_EQ(::chmod(other.path().c_str(), 0777), 0);
  const std::string s = other / "s", r = other / "r", st = other / "state";
  // The chmod 000 is repeated after the recursive a+rX, which would otherwise make secret readable
  // again; ok is backdated so the next run finds it unchanged.
  ASSERT_EQ(std::system(fmt::format("mkdir '{0}' && echo hi > '{0}/ok' && echo no > '{0}/secret' && chmod 000 '{0}/secret' "
                                    "&& chmod -R a+rX '{0}' && chmod 000 '{0}/secret' && touch -d @1600000000 '{0}/ok'",
                                    s)
                            .c_str()),
            0);
  // A command prefix that runs the program as the unprivileged user with its own state directory.
  const std::string nobody = testing::as_nobody(other.path(), st);
  ASSERT_EQ(std::system(fmt::format("{} backup init '{}' >/dev/null", nobody, r).c_str()), 0);
  const std::string out = other / "out.txt", err = other / "err.txt";
  const int status = std::system(fmt::format("{} backup run '{}' '{}' >'{}' 2>'{}'", nobody, r, s, out, err).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 3: a snapshot was saved, but a file was skipped.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Standard error holds exactly one line, naming the skipped file with the OS error text.
  EXPECT_EQ(slurp(err), fmt::format("skipped: {}/secret: Permission denied (os error 13)\n", s));
  EXPECT_NE(slurp(out).find("\n  1 file(s) could not be read and are not in this snapshot\n"), std::string::npos)
      << slurp(out);
  // Second run: ok is unchanged by its backdated time, and secret is skipped again, so unchanged
  // is 1 and skipped is 1.
  const int json = std::system(fmt::format("{} backup run '{}' '{}' --json >'{}' 2>/dev/null", nobody, r, s, out).c_str());
  EXPECT_EQ(WEXITSTATUS(json), 3);
  const auto j = nlohmann::json::parse(slurp(out));
  EXPECT_EQ(j["skipped"], 1);
  EXPECT_EQ(j["exit_code"], 3);
  EXPECT_EQ(j["snapshot"]["skipped"], 1);
  EXPECT_EQ(j["unchanged"], 1);
}

TEST_F(RunCli, RestoreReportsFailuresAndExitsOne) {
  ASSERT_EQ(zub({"backup", "run", repo, src}).status, 0);
  const auto ok = zub({"backup", "restore", repo, "latest", dir / "out1"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::regex_match(ok.out, std::regex("restored 2 files from snapshot #1 in [0-9]+\\.[0-9]s, all verified\n")))
      << ok.out;
  // every pack gone: the trees cannot be read, which is an error of the restore
  ASSERT_EQ(std::system(fmt::format("rm -rf '{}/packs'", repo).c_str()), 0);
  // With every pack removed, even restoring by number fails before any file, with exit 1 and an
  // error naming the missing pack.
  const auto gone = zub({"backup", "restore", repo, "1", dir / "out2"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(std::regex_match(gone.err, std::regex("error: pack [0-9a-f]{12} is missing\n"))) << gone.err;
  // A sequence number that no snapshot has gives exit 1 and a "no snapshot" error.
  const auto none = zub({"backup", "restore", repo, "7", dir / "out3"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: no snapshot '7'\n");
}

TEST_F(RunCli, RestoreWithAFailedFileSaysHowMany) {
  ASSERT_EQ(zub({"backup", "run", repo, src}).status, 0);
  // c is 5000 bytes; the second run stores it in a new pack.
  write("c", std::string(5000, 'c'));
  ASSERT_EQ(zub({"backup", "run", repo, src}).status, 0);
  // the first run's pack holds a and b; the second's holds c and the trees
  std::string first_pack;
  {
    std::vector<std::string> packs;
    // ls -tr lists oldest first, so packs[0] is the first run's pack.
    FILE* p = ::popen(fmt::format("ls -tr '{}'/packs/*/*", repo).c_str(), "r");
    char line[512];
    while (std::fgets(line, sizeof line, p)) packs.emplace_back(line, std::strlen(line) - 1);
    ::pclose(p);
    ASSERT_EQ(packs.size(), 2u);
    first_pack = packs[0];
  }
  // Removing the first pack loses a and b but keeps c and the trees, so the restore still runs
  // file by file.
  ASSERT_EQ(::unlink(first_pack.c_str()), 0);
  const auto r = zub({"backup", "restore", repo, "latest", dir / "out"});
  EXPECT_EQ(r.status, 1);
  // One file restored (c) and two failed (a and b); any failure gives exit 1.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("restored 1 files from snapshot #2 in [0-9]+\\.[0-9]s, 2 FAILED\n")))
      << r.out;
  EXPECT_NE(r.err.find("not restored: a: pack "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace backup
