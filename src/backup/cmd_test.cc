// The command line through the real program: usage, exit codes, the option
// scan's failures and the count checks, before any repository is touched.
#include <gtest/gtest.h>

#include "backup/usage.h"
#include "cli/testing.h"
#include "util/blake3.h"

namespace backup {
namespace {

using cli::testing::run_zub;

// A std::string copy so the expected outputs below can be built with +.
const std::string usage(USAGE);

// Pins the usage text's length, line count, first line and BLAKE3 hash, so any edit to it fails
// here.
TEST(BackupUsage, IsTheDocumentedText) {
  EXPECT_EQ(USAGE.size(), 5273u);
  EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 61);
  EXPECT_TRUE(USAGE.starts_with("zub backup - encrypted, deduplicated backup repository (docs/BACKUP-REPOSITORY.md)\n"));
  EXPECT_EQ(zub::blake3::to_hex(zub::blake3::hash(zub::as_bytes(USAGE))),
            "d0363d9d12ad92cbd60a17533ec10f71e2e8440673bb3cd2da45a574afe4c070");
}

// Each case runs the real program and compares status, stdout and stderr exactly.
TEST(BackupCommandLine, Table) {
  // restore with only a repository and snapshot fails the exact count of 3.
  const std::string count3 = "error: expected 3 argument(s)\n\n" + usage + "\n";
  // The cases cover usage on stdout versus stderr, unknown options, scan errors (-5 and 2^64 for
  // --sample are rejected, +7 gets past the scan), each count rule, and a well-formed restore that
  // prompts for a password and then fails to open a path with no config.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"backup"}, 2, usage + "\n", ""},
      {{"backup", "--json"}, 2, usage + "\n", ""},
      {{"backup", "--recovery", "--password-stdin", "--sample", "3"}, 2, usage + "\n", ""},
      {{"backup", "frobnicate"}, 2, "", usage + "\n"},
      {{"backup", "Init", "R"}, 2, "", usage + "\n"},
      {{"backup", "frobnicate", "--json"}, 1, "", "error: --json works with backup init, run and list\n"},
      {{"backup", "check", "R", "--json"}, 1, "", "error: --json works with backup init, run and list\n"},
      {{"backup", "list", "/nonexistent/R", "--bogus"}, 2, "", "unknown option: --bogus\n\n" + usage + "\n"},
      {{"backup", "--bogus", "--sample"}, 2, "", "unknown option: --bogus\n\n" + usage + "\n"},
      {{"backup", "restore", "R", "latest"}, 1, "", count3},
      {{"backup", "restore", "R", "latest", "--file"}, 1, "", "error: --file needs a path\n"},
      {{"backup", "drill", "R", "--sample", "-5"}, 1, "", "error: --sample needs a number\n"},
      {{"backup", "drill", "R", "--sample", "18446744073709551616"}, 1, "", "error: --sample needs a number\n"},
      {{"backup", "forget", "--keep-last", "3", "--prune"}, 1, "", "error: expected a repository\n\n" + usage + "\n"},
      {{"backup", "drill"}, 1, "", "error: expected a repository and optionally a snapshot\n\n" + usage + "\n"},
      {{"backup", "drill", "R", "1", "2"}, 1, "",
       "error: expected a repository and optionally a snapshot\n\n" + usage + "\n"},
      {{"backup", "init"}, 1, "", "error: expected 1 argument(s)\n\n" + usage + "\n"},
      {{"backup", "init", "a", "b"}, 1, "", "error: expected 1 argument(s)\n\n" + usage + "\n"},
      {{"backup", "list", "", ""}, 1, "", "error: expected 1 argument(s)\n\n" + usage + "\n"},
      {{"backup", "run", "R"}, 1, "", "error: expected 2 argument(s)\n\n" + usage + "\n"},
      {{"backup", "protect", "R"}, 1, "", "error: expected 2 argument(s)\n\n" + usage + "\n"},
      {{"backup", "copy", "R"}, 1, "", "error: expected 2 argument(s)\n\n" + usage + "\n"},
      {{"backup", "add-password"}, 1, "", "error: expected 1 argument(s)\n\n" + usage + "\n"},
      {{"backup", "drill", "R", "--sample", "+7"}, 1, "", "error: zub backup drill is not part of this build yet\n"},
      {{"backup", "prune", "R", "--max-waste", "250", "--grace", "2"}, 1, "",
       "error: zub backup prune is not part of this build yet\n"},
      {{"backup", "restore", "R", "latest", "D", "--file", "--acls"}, 1, "",
       "Repository password: \nerror: R is not an ZUB backup repository (no config)\n"},
  };
  // Each case is a separate process, so no state is carried between cases.
  for (const auto& c : cases) {
    const auto o = run_zub(c.args);
    std::string shown;
    // The arguments joined by spaces label any failing expectation.
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(o.status, c.status) << shown;
    EXPECT_EQ(o.out, c.out) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
  }
}

}  // namespace
}  // namespace backup
