// The cleanup registry and the signal ending, in forked children so that the
// test process keeps its own signal mask.
#include "backup/signals/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace backup::signals {
namespace {

TEST(Cleanup, RunsOnceWhenAskedAndNeverWhenDropped) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
    c.run_now();
    c.run_now();
    Cleanup moved(std::move(c));
    moved.run_now();
  }
  EXPECT_EQ(runs, 1);
  { Cleanup dropped([&] { ++runs; }); }
  Cleanup reassigned([&] { ++runs; });
  reassigned = Cleanup([&] { runs += 10; });
  reassigned.run_now();
  EXPECT_EQ(runs, 11);
}

// In a child: start, register cleanups that write one byte each to a pipe,
// then send `sig` to itself. Gives the wait status and what the pipe got.
std::pair<int, std::string> end_child_by(int sig) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    start();
    start();  // a second call changes nothing
    const int out = fds[1];
    Cleanup a([out] { (void)!::write(out, "a", 1); });
    Cleanup dropped([out] { (void)!::write(out, "x", 1); });
    dropped = Cleanup();
    Cleanup done([out] { (void)!::write(out, "d", 1); });
    done.run_now();  // ran before the signal: not again
    Cleanup b([out] { (void)!::write(out, "b", 1); });
    ::kill(::getpid(), sig);
    for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return {wstatus, got};
}

TEST(Start, ASignalRunsTheCleanupsThenEndsTheProcessByIt) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const auto [wstatus, got] = end_child_by(sig);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << sig << ": " << wstatus;
    EXPECT_EQ(got, "dab") << sig;
  }
}

}  // namespace
}  // namespace backup::signals
