// Test helpers for runs of the real `zub` built beside these tests. The backup
// commands are built by other parts of the tree; a test of one that is not
// there yet is skipped with the program's own words for what is missing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plans/white_space.h"
#include "util/process/child.h"

namespace engine::testing {

// $ZUB_BUILD_DIR/zub.
inline std::string real_zub() {
  const char* dir = std::getenv("ZUB_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/zub";
}

// Why `zub backup SUB` cannot be tested here, or nothing when it can.
inline std::optional<std::string> missing_backup_command(const std::string& sub) {
  if (::access(real_zub().c_str(), X_OK) != 0) return "the zub program is not built (" + real_zub() + ")";
  // the usual number of words, so that a usage check cannot hide the answer
  std::vector<std::string> args = {"backup", sub, "/nonexistent/zub-probe"};
  if (sub == "run") args.push_back("/nonexistent/zub-probe-source");
  if (sub == "restore") args.insert(args.end(), {"latest", "/nonexistent/zub-probe-dest"});
  args.push_back("--password-stdin");
  auto r = zub::process::run({.program = real_zub(), .args = args}, {.timeout = std::chrono::seconds(30)});
  if (!r.ok()) return "zub cannot be started: " + r.error().message();
  for (const char* words : {"not part of this build", "not supported by this build"}) {
    if (r->err.find(words) != std::string::npos || r->out.find(words) != std::string::npos) {
      return "zub backup " + sub + ": " + std::string(plans::trim_white_space(r->err + r->out));
    }
  }
  return std::nullopt;
}

// Skips the test, with the reason printed, unless every named subcommand runs.
#define REQUIRE_BACKUP_COMMANDS(...)                                                  \
  for (const std::string& sub_ : std::vector<std::string>{__VA_ARGS__}) {            \
    if (auto why_ = ::engine::testing::missing_backup_command(sub_)) GTEST_SKIP() << *why_; \
  }

}  // namespace engine::testing
