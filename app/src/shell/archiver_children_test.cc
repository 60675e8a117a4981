#include "shell/archiver_children.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "util/process/child.h"
#include "util/process/testing.h"

namespace {

using zub::process::testing::FakeProgram;

// A page-started run's archiver: a child that takes a long time.
std::future<zub::Result<zub::process::Output>> start_run(const std::string& program, std::vector<std::string> args) {
  auto child = zub::process::start({.program = program, .args = std::move(args)});
  EXPECT_TRUE(child.ok());
  return std::async(std::launch::async, [c = std::make_shared<zub::process::Child>(std::move(*child))] {
    return c->communicate({.timeout = std::chrono::seconds(60)});
  });
}

TEST(ArchiverChildren, QuitEndsRunningArchiversWithSigtermAndLeavesOtherChildren) {
  FakeProgram zub("zub");
  zub.add({.match = {"backup", "run"}, .sleep_s = 30, .read_stdin = false});
  auto run = start_run(zub.path(), {"backup", "run", "/repo", "/src", "--json"});
  auto other = zub::process::start({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(other.ok());
  // the fake is a script: its pid is in /proc once the interpreter is up
  for (int i = 0; i < 100 && shell::archiver_children(zub.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(shell::archiver_children(zub.path()).size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell::stop_archiver_children(zub.path(), std::chrono::seconds(10)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto out = run.get();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->signal, SIGTERM);
  EXPECT_TRUE(shell::archiver_children(zub.path()).empty());
  // the other child still runs
  EXPECT_EQ(::waitpid(other->pid(), nullptr, WNOHANG), 0);
  other->terminate(std::chrono::milliseconds(500));
}

TEST(ArchiverChildren, AnArchiverThatIgnoresSigtermIsWaitedForOnlyUpToTheLimit) {
  zub::process::testing::TempDir dir;
  const std::string zub = dir / "zub";
  const std::string ready = dir / "ready";
  // The marker is written only once the trap is set: a SIGTERM sent before
  // that would end the child at once and the wait would measure nothing.
  zub::process::testing::write_text(zub, "#!/bin/sh\ntrap '' TERM\n: > '" + ready + "'\nsleep 2\n");
  ASSERT_EQ(::chmod(zub.c_str(), 0755), 0);
  auto run = start_run(zub, {"backup", "run"});
  for (int i = 0; i < 250 && (shell::archiver_children(zub).empty() || ::access(ready.c_str(), F_OK) != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::access(ready.c_str(), F_OK), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell::stop_archiver_children(zub, std::chrono::milliseconds(600)), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::seconds(3));
  (void)run.get();
}

// In a child process of the death test: two busy threads (beside any the
// test program has), then parked.
[[noreturn]] void park_and_report() {
  std::atomic<long> busy{0}, sleeper{0};
  std::thread spinner([&] {
    for (;;) busy.fetch_add(1);
  });
  std::thread napper([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sleeper.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int parked = shell::park_other_threads();
  const long a = busy.load(), b = sleeper.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::_exit(parked >= 2 && busy.load() == a && sleeper.load() == b ? 0 : 1);
}

TEST(ArchiverChildrenDeathTest, ParkingStopsTheOtherThreadsWhereTheyAre) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(park_and_report(), ::testing::ExitedWithCode(0), "");
}

TEST(ArchiverChildren, NoChildrenReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell::stop_archiver_children("/nonexistent/zub", std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
