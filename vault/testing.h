// Test helpers of the vault store: a stand-in `zub backup` that keeps real
// snapshots as folder copies (testdata/fake_backup.py), the real archiver
// built beside the tests, and a way to run one test of this program again in
// a child process (for locks across processes and stop signals).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/process/child.h"
#include "util/process/testing.h"

namespace zub::vault::testing {

inline std::string source_dir() {
  const char* dir = std::getenv("ZUB_SOURCE_DIR");
  return dir ? dir : ZUB_SOURCE_DIR_DEFAULT;
}

// The folder-copy stand-in for `zub`.
inline std::string fake_backup() { return source_dir() + "/vault/testdata/fake_backup.py"; }

// The real archiver of this build, or empty when it was not built.
inline std::string real_zub() {
  const char* build = std::getenv("ZUB_BUILD_DIR");
  const std::string path = std::string(build ? build : "build") + "/zub";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Whether the real archiver has `zub backup <sub>` (empty when it has).
inline std::string missing_subcommand(const std::string& zub, const std::string& sub) {
  process::testing::TempDir dir;
  std::vector<std::string> args = {"backup", sub, dir / "r"};
  if (sub == "run") args.push_back(dir.path());
  if (sub == "restore") args.insert(args.end(), {"latest", dir / "y"});
  args.push_back("--password-stdin");
  auto r = process::run({.program = zub, .args = args},
                        {.input = "password\n", .timeout = std::chrono::seconds(30)});
  if (!r.ok()) return r.error().message();
  if (r->err.find("is not part of this build yet") != std::string::npos) {
    return "the real zub has no `zub backup " + sub + "` yet (" + r->err.substr(0, r->err.find('\n')) + ")";
  }
  return {};
}

inline std::string self_path() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  self[n] = 0;
  return self;
}

// Starts this test program on the disabled tests matching `filter`; tests
// meant only for that are named DISABLED_... so an ordinary run leaves them be.
inline process::Child start_self(const std::string& filter,
                                 std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  auto c = process::start({.program = self_path(),
                           .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                           .env = std::move(env)});
  if (!c.ok()) throw std::runtime_error("cannot start the test program: " + c.error().message());
  return std::move(c).value();
}

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace zub::vault::testing
