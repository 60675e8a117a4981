// `zub a` killed at random moments never costs an earlier snapshot.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "cli/testing.h"
#include "util/platform.h"

namespace cli {
namespace {

using cli::testing::run_zub;

// Runs `cmd` through the shell and records a fatal test failure, with the command as its message,
// when the exit status is not 0.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Starts zub with its output thrown away; returns the child's pid.
pid_t start_zub(const std::vector<std::string>& args) {
  // The path is resolved before the fork, so the child only has to read a string that already
  // exists.
  const std::string exe = cli::testing::zub_path();
  const pid_t pid = ::fork();
  // In the child, output goes to /dev/null and a null-terminated argv is built with the program
  // path as argv[0]; `_exit(127)` is reached only if execv fails, and it skips the parent's exit
  // handlers.
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // In the parent, `pid` is the child's id, which the caller needs for `kill` and `waitpid`.
  return pid;
}

TEST(AppendKill, EveryCompleteSnapshotSurvives) {
  auto& os = zub::platform::current();
  const std::string dir = os.make_temp_dir(os.temp_dir(), "zub-kill-test-").value();
  const std::string src = dir + "/src", archive = dir + "/a.zub";
  sh("mkdir -p " + src + " && head -c 3000000 /dev/urandom > " + src + "/random && cp -r /usr/share/common-licenses " +
     src + "/docs");
  // This first append runs without interruption and creates snapshot 1, the snapshot every round
  // later checks.
  ASSERT_EQ(run_zub({"a", "--fast", src, archive}).status, 0);

  // The fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 rng(20261215);
  // Counts appends known to have completed, starting with the one above; `interrupted` counts
  // those that were killed.
  std::uint64_t snapshots = 1;
  int interrupted = 0;
  for (int round = 0; round < 8; ++round) {
    // `round % 3` cycles through changing-0, changing-1 and changing-2, so every round overwrites
    // one file with 1.5 MB of new random bytes and each append has fresh data to write.
    sh("head -c 1500000 /dev/urandom > " + src + "/changing-" + std::to_string(round % 3));
    const pid_t pid = start_zub({"a", "--fast", "-j2", src, archive});
    // Waits a random time from 0 to 59,999 µs, so the kill lands at a different point of the
    // append in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit status 0 means the append finished before SIGKILL arrived; any other result counts as a
    // kill that landed mid-append.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++snapshots;  // finished before the kill
    else ++interrupted;

    // Snapshot 1 must still list; the only stderr allowed is a warning that something is being
    // ignored.
    const auto listing = run_zub({"l", "-s", "1", archive});
    ASSERT_EQ(listing.status, 0) << listing.err;
    if (!listing.err.empty())
      EXPECT_EQ(listing.err.rfind("warning: ignoring ", 0), 0u) << listing.err;
    // Each round extracts into its own folder, x0 to x7, so a later round cannot reuse an earlier
    // extraction.
    const auto oldest = run_zub({"x", "-s", "1", archive, dir + "/x" + std::to_string(round)});
    ASSERT_EQ(oldest.status, 0) << oldest.err;
    // `random` and `docs` never change after the first append, so snapshot 1 has to match the
    // current source byte for byte.
    sh("cmp " + src + "/random " + dir + "/x" + std::to_string(round) + "/random");
    sh("diff -r " + src + "/docs " + dir + "/x" + std::to_string(round) + "/docs");

    // the next append completes, whatever the previous one left
    const auto next = run_zub({"a", "--fast", src, archive});
    // Whatever the kill left at the end of the archive, a normal append afterwards must succeed.
    ASSERT_EQ(next.status, 0) << next.err;
    ++snapshots;
    // A full test of the archive must pass with no warning at all, so the completed append has
    // left nothing that still needs ignoring.
    const auto test = run_zub({"t", archive});
    ASSERT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.err.find("warning"), std::string::npos);
  }
  const auto last = run_zub({"l", archive});
  // a kill can land after the footer was written: that append counts as well
  const auto at = last.out.find(" snapshot(s):\n");
  ASSERT_NE(at, std::string::npos) << last.out;
  const auto from = last.out.rfind(", ", at) + 2;
  const std::uint64_t total = std::stoull(last.out.substr(from, at - from));
  // The lower bound is the appends known to have completed; each interrupted append may also have
  // completed its footer, which gives the upper bound.
  EXPECT_GE(total, snapshots);
  EXPECT_LE(total, snapshots + static_cast<std::uint64_t>(interrupted));
  // If no kill landed mid-append, the rounds above tested nothing about interruption.
  EXPECT_GT(interrupted, 0);  // the kills did land mid-append
  std::printf("%d of 8 appends were killed mid-way\n", interrupted);
  sh("rm -rf " + dir);
}

}  // namespace
}  // namespace cli
