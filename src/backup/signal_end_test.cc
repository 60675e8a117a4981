// zub backup ended by a signal while it holds the writer lock: the lock goes
// (unless someone else's text replaced it) and the process still dies by that
// signal, as a desktop runner's SIGTERM or a user's Ctrl-C expects.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/testing.h"
#include "cli/testing.h"

namespace backup {
namespace {

using testing::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct SignalEnd : ::testing::Test {
  TempDir dir;
  std::string repo = dir / "repo";
  std::string src = dir / "src";
  std::string lock = repo + "/locks/writer";
  std::vector<std::pair<std::string, std::string>> env = {
      {"ZUB_PASSWORD", "password123"}, {"ZUB_NEW_PASSWORD", "password123"}, {"ZUB_STATE_DIR", dir / "state"}};

  void SetUp() override {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    // a large sparse file keeps the run busy long enough to be interrupted
    {
      std::ofstream f(src + "/sparse.bin", std::ios::binary);
      f.seekp((std::streamoff{16} << 30) - 1);
      f.put('x');
    }
    ASSERT_EQ(wait_for(start({"backup", "init", repo}), 60000), 0);
  }

  pid_t start(const std::vector<std::string>& args) {
    const std::string exe = cli::testing::zub_path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // The wait status; SIGKILL first when the process outlives `ms`.
  static int wait_for(pid_t pid, int ms) {
    int wstatus = 0;
    for (int waited = 0; waited < ms; waited += 10) {
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) return wstatus;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << "the process outlived " << ms << " ms";
    return wstatus;
  }

  bool lock_appears(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {  // up to 20 s
      if (exists(lock)) return true;
      int wstatus = 0;
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
        ADD_FAILURE() << "the run ended before it took the lock: " << wstatus;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the run never took its writer lock";
    return false;
  }
};

TEST_F(SignalEnd, EachSignalReleasesTheLockAndEndsTheProcessByItself) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t pid = start({"backup", "run", repo, src});
    if (!lock_appears(pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    ::kill(pid, sig);
    const int wstatus = wait_for(pid, 30000);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << sig << " gave status " << wstatus;
    EXPECT_FALSE(exists(lock)) << "the lock outlived a run ended by signal " << sig;
  }
  // the next run is not refused
  const pid_t pid = start({"backup", "list", repo});
  const int wstatus = wait_for(pid, 60000);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

TEST_F(SignalEnd, ALockSomeoneElseNowHoldsStaysInPlace) {
  const pid_t pid = start({"backup", "run", repo, src});
  if (!lock_appears(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  // stopped, its lock deleted by hand and taken by the next writer, then ended
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(wstatus));
  const std::string other = "pid 1 since 2026-01-01 00:00:00\ntoken 0123456789abcdef0123456789abcdef\n";
  std::ofstream(lock, std::ios::binary | std::ios::trunc) << other;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  wstatus = wait_for(pid, 30000);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
  EXPECT_EQ(read_file(lock), other);
}

}  // namespace
}  // namespace backup
