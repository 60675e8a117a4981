// Test helper: runs the built `zub` program and captures what it says.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cli::testing {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The program under test: $ZUB_BUILD_DIR/zub (set by the test registration).
inline std::string zub_path() {
  const char* dir = std::getenv("ZUB_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/zub";
}

inline std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// Runs the program argv[0] with the rest of argv in `cwd` (empty: the current
// folder), standard input empty.
inline Outcome run_program(const std::vector<std::string>& argv_in, const std::string& cwd = "") {
  char out_path[] = "/tmp/zub-run-out-XXXXXX";
  char err_path[] = "/tmp/zub-run-err-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  const std::string exe = argv_in.at(0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  o.out = slurp(out_fd);
  o.err = slurp(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_path);
  ::unlink(err_path);
  return o;
}

// Runs zub with `args` in `cwd` (empty: the current folder), standard input empty.
inline Outcome run_zub(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {zub_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd);
}

}  // namespace cli::testing
