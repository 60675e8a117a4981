// Test helper: runs the built `zub` program and captures what it says.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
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

// One run of zub: arguments, folder, standard input and environment changes.
struct Invocation {
  std::vector<std::string> args;
  std::string cwd;    // empty: the current folder
  std::string stdin;  // the whole of standard input (a file, so never a blocked pipe)
  // variables to set (a value) or to unset (nullopt) in the child only
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Runs the program `exe` with `inv`'s arguments, folder, input and environment.
inline Outcome run_program_with(const std::string& exe, const Invocation& inv) {
  char out_path[] = "/tmp/zub-run-out-XXXXXX";
  char err_path[] = "/tmp/zub-run-err-XXXXXX";
  char in_path[] = "/tmp/zub-run-in-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  const int in_fd = ::mkstemp(in_path);
  for (std::size_t done = 0; done < inv.stdin.size();) {
    const ssize_t n = ::write(in_fd, inv.stdin.data() + done, inv.stdin.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in_fd, 0, SEEK_SET);
  ::unlink(in_path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!inv.cwd.empty() && ::chdir(inv.cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : inv.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : inv.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_fd);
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

inline Outcome run_zub_with(const Invocation& inv) { return run_program_with(zub_path(), inv); }

// Runs the program argv[0] with the rest of argv in `cwd` (empty: the current
// folder), standard input empty.
inline Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd = "") {
  return run_program_with(argv.at(0), Invocation{{argv.begin() + 1, argv.end()}, cwd, "", {}});
}

// Runs zub with `args` in `cwd` (empty: the current folder), standard input empty.
inline Outcome run_zub(const std::vector<std::string>& args, const std::string& cwd = "") {
  return run_zub_with(Invocation{args, cwd, "", {}});
}

}  // namespace cli::testing
