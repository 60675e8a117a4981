// Test helpers of the backup command line: private work folders and running
// helper programs (the Python peers) with their output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/testing.h"

namespace backup::testing {

// The source tree, for the helper scripts under testdata/.
inline std::string source_dir() {
  const char* dir = std::getenv("ZUB_SOURCE_DIR");
  return dir ? dir : ZUB_SOURCE_DIR_DEFAULT;
}

inline std::string script(const std::string& name) { return source_dir() + "/src/backup/testdata/" + name; }

// A private folder, removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/zub-backup-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `argv` with standard input from `input` and returns what it printed on
// standard output; standard error is the test's own.
inline cli::testing::Outcome run_program(const std::vector<std::string>& argv, const std::string& input = "") {
  char out_path[] = "/tmp/zub-prog-out-XXXXXX";
  char in_path[] = "/tmp/zub-prog-in-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int in_fd = ::mkstemp(in_path);
  if (!input.empty() && ::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  ::lseek(in_fd, 0, SEEK_SET);
  ::unlink(in_path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  cli::testing::Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  ::lseek(out_fd, 0, SEEK_SET);
  o.out = cli::testing::slurp(out_fd);
  ::close(out_fd);
  ::unlink(out_path);
  return o;
}

}  // namespace backup::testing
