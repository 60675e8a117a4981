// Test helpers of the backup command line: private work folders and running
// helper programs (the Python peers) with their output captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "backup/repo/repo.h"
#include "backup/storage/local_storage.h"
#include "cli/testing.h"
#include "util/platform.h"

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

// Whether this machine lets a test run programs as the unprivileged user
// nobody (root reads every file, so unreadable files need another user).
inline bool can_run_as_nobody() {
  return std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
}

// The start of a shell command that runs zub as nobody from `folder`, with
// the test passwords and `state` as its state folder; the zub arguments follow.
inline std::string as_nobody(const std::string& folder, const std::string& state) {
  return "cd '" + folder + "' && ZUB_PASSWORD=password123 ZUB_NEW_PASSWORD=password123 ZUB_STATE_DIR='" + state +
         "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + cli::testing::zub_path() + "'";
}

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

inline constexpr const char* PASSWORD = "password one";

// A fresh folder, a repository place in it and a state folder for zub runs.
struct ProgramTest : ::testing::Test {
  TempDir dir;
  std::string repo = dir / "R";
  std::string state = dir / "state";

  // zub with standard input `input`, its state in `state`, no secret variables
  cli::testing::Outcome zub(std::vector<std::string> args, const std::string& input = "",
              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    cli::testing::Invocation inv;
    inv.args = {"backup"};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.stdin = input;
    inv.env = {{"ZUB_STATE_DIR", state},
               {"ZUB_PASSWORD", std::nullopt},
               {"ZUB_NEW_PASSWORD", std::nullopt},
               {"ZUB_RECOVERY_KEY", std::nullopt}};
    inv.env.insert(inv.env.end(), env.begin(), env.end());
    return cli::testing::run_zub_with(inv);
  }

  // Runs the independent reader; its JSON result.
  nlohmann::json reader(const std::string& command, const std::string& kind, const std::string& secret) {
    const auto run = run_program(
        {"/usr/bin/python3", script("repo_reader.py"), command, repo, kind}, secret);
    EXPECT_EQ(run.status, 0) << command;
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  std::string init_text() {
    const auto o = zub({"init", repo, "--password-stdin"}, std::string(PASSWORD) + "\n");
    EXPECT_EQ(o.status, 0) << o.err;
    std::smatch m;
    const std::regex shape(
        "created backup repository (.*)\n\nRecovery key \\(shown only now; store it somewhere safe and offline\\):\n\n"
        "    ([0-9A-Z]{4}(-[0-9A-Z]{4}){13})\n\nIf you lose both your password and this key, the backups cannot be "
        "decrypted by anyone.\n");
    EXPECT_TRUE(std::regex_match(o.out, m, shape)) << o.out;
    EXPECT_EQ(m[1].str(), repo);
    return m[2].str();
  }

  // The repository opened in this process (for writing test objects).
  repo::Repo open_here() {
    ::setenv("ZUB_STATE_DIR", (dir / "state-of-the-test").c_str(), 1);
    return repo::Repo::open_on(std::make_unique<storage::LocalStorage>(repo),
                               crypto::Unlock::with_password(zub::as_bytes(PASSWORD)))
        .value();
  }
};

}  // namespace backup::testing

namespace backup::testing {

// Starts zub with `args` and standard input `input` (output discarded), kills
// it with SIGKILL after `delay_ms` unless it ended before, and reaps it; gives
// the exit status, or 128 + 9 when it was killed.
inline int run_zub_killed_after(const std::vector<std::string>& args, const std::string& input, int delay_ms,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  char in_path[] = "/tmp/zub-kill-in-XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  if (::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  ::lseek(in_fd, 0, SEEK_SET);
  ::unlink(in_path);
  const std::string exe = cli::testing::zub_path();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in_fd, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_fd);
  int wstatus = 0;
  for (int waited = 0; waited < delay_ms; ++waited) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace backup::testing
