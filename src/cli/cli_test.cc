/*
 * Tests the command line both through the built program (`run_zub`, which returns the exit status,
 * stdout and stderr) and by calling `parse` directly. The tests pin the usage text byte for byte.
 * They check the exact stderr and status 2 of each usage failure, usage alone for unknown
 * commands, status 1 with a first "error:" line for a wrong path count, the parsing of mixed
 * options, and how `collect_inputs` leaves the archive out of its own inputs.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include "cli/testing.h"
#include "util/blake3.h"

namespace cli {
namespace {

using testing::run_zub;

// A `std::string` copy of the usage text, so the expected messages can be built with `+`.
const std::string usage(USAGE);

TEST(Usage, IsTheDocumentedText) {
  // Pins the length and the line count, and checks that the text has no trailing newline; the
  // program adds that newline when it prints the text.
  EXPECT_EQ(USAGE.size(), 2366u);
  EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 36);
  EXPECT_NE(USAGE.back(), '\n');
  // guards every byte, not just the length
  EXPECT_EQ(zub::blake3::to_hex(zub::blake3::hash(zub::as_bytes(USAGE))),
            "86655f27a9afd13a8140a82f20a21f4aa537110b33dbea3d400816867681c90f");
}

// Usage failures: message, empty line, usage, exit 2, nothing on standard output.
TEST(CommandLine, UsageFailures) {
  // Each case pairs the arguments with the message line expected first. The last case holds bytes
  // that are not UTF-8: "\xff\xfe-" is taken as a path because it does not start with '-', and the
  // invalid byte in "-\xff" appears replaced in the message.
  const struct { std::vector<std::string> args; std::string message; } cases[] = {
      {{"c", "-j"}, "-j needs a number"},
      {{"c", "--threads"}, "-j needs a number"},
      {{"c", "-j", "--fast", "in", "o.zub"}, "bad thread count: --fast"},
      {{"c", "-j-1", "in", "out.zub"}, "bad thread count: -j-1"},
      {{"c", "-jx"}, "bad thread count: -jx"},
      {{"x", "--threads=4", "a.zub", "out"}, "unknown option: --threads=4"},
      {{"t", "-s3", "a.zub"}, "unknown option: -s3"},
      {{"t", "-s"}, "-s needs a snapshot number"},
      {{"t", "-s", "1x", "a.zub"}, "bad snapshot number: 1x"},
      {{"c", "--block"}, "--block needs a size in MiB"},
      {{"c", "--block", "x", "in", "o.zub"}, "bad block size: x"},
      {{"x", "--file"}, "--file needs an archive path"},
      {{"l", "--file", "a", "a.zub"}, "--file is only valid for extraction, verification or ZIP export (x/t/zip)"},
      {{"estimate", "--file", "a", "a.zub"}, "--file is only valid for extraction, verification or ZIP export (x/t/zip)"},
      {{"c", "\xff\xfe-", "-\xff"}, "unknown option: -\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto o = run_zub(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    // The whole of stderr is compared: the message, an empty line, the usage text and a final
    // newline.
    EXPECT_EQ(o.err, c.message + "\n\n" + usage + "\n");
    EXPECT_EQ(o.out, "");
  }
  // An empty command line never reaches `parse`; it fails with "missing command" and the usual
  // usage text.
  const auto none = run_zub({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "missing command\n\n" + usage + "\n");
}

TEST(CommandLine, UnknownCommandPrintsUsageAlone) {
  // Commands match exactly, so "C", "" and "backupx" are unknown; they print the usage text with
  // no message line before it.
  for (const char* cmd : {"foo", "C", "", "backupx"}) {
    const auto o = run_zub({cmd, "a"});
    EXPECT_EQ(o.status, 2) << cmd;
    EXPECT_EQ(o.err, usage + "\n") << cmd;
  }
}

TEST(CommandLine, WrongPathCountIsAnError) {
  // A command with the wrong number of paths fails with status 1, not 2, but the usage text still
  // follows the error line.
  const struct { std::vector<std::string> args; std::string first_line; } cases[] = {
      {{"x", "a.zub"}, "error: 'x' expects 2 path(s)"},
      {{"t"}, "error: 't' expects 1 path(s)"},
      {{"c", "--fast", "in"}, "error: 'c' expects 2 path(s)"},
      {{"l", "a", "b"}, "error: 'l' expects 1 path(s)"},
      {{"zip", "a"}, "error: 'zip' expects 2 path(s)"},
      {{"probe"}, "error: 'probe' expects 1 path(s)"},
      {{"estimate"}, "error: 'estimate' expects a folder or archive, and optionally where the result goes"},
      {{"estimate", "a", "b", "c"}, "error: 'estimate' expects a folder or archive, and optionally where the result goes"},
  };
  for (const auto& c : cases) {
    const auto o = run_zub(c.args);
    EXPECT_EQ(o.status, 1) << c.first_line;
    EXPECT_EQ(o.err, c.first_line + "\n\n" + usage + "\n");
  }
}

TEST(CommandLine, ParsesOptionsAsDocumented) {
  // The values show the rules: "-j+4" is the attached form; "--file" takes "" and later "-j" as
  // values; "--max" wins over the earlier "--fast"; "--no-estimate" wins over "--estimate"; "-" is
  // a path; "-s +2" gives 2.
  const std::vector<std::string> args = {"t", "-j+4", "--file", "", "--fast", "--max", "--estimate",
                                         "--no-estimate", "-", "--file", "-j", "--block", "5000", "-s", "+2"};
  const auto parsed = parse(args);
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const Cli& c = std::get<Cli>(parsed);
  EXPECT_EQ(c.threads, 4u);
  EXPECT_EQ(c.files, (std::vector<std::string>{"", "-j"}));
  EXPECT_EQ(c.mode, pack::kMax);
  EXPECT_EQ(c.estimate_setting, 0);
  EXPECT_EQ(c.paths, (std::vector<std::string>{"-"}));
  EXPECT_EQ(c.block_mib, 5000u);
  EXPECT_EQ(c.snapshot, 2u);
  // An empty-string argument is kept as a path, just like any other non-option.
  const auto flags = parse(std::vector<std::string>{"c", "--json", "--model-family", "--no-transforms", "--instant", ""});
  const Cli& f = std::get<Cli>(flags);
  EXPECT_TRUE(f.json && f.model_family && !f.transforms);
  EXPECT_EQ(f.mode, pack::kFast);
  EXPECT_EQ(f.paths, (std::vector<std::string>{""}));
}

TEST(CommandLine, ArchiveIsLeftOutOfItsOwnInputs) {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
  char dir[] = "/tmp/zub-cli-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string d = dir;
  ASSERT_EQ(std::system(("mkdir " + d + "/sub && touch " + d + "/out.zub " + d + "/sub/out.zub").c_str()), 0);
  const std::string archive = d + "/out.zub";
  // The archive is excluded even through "sub/..", so the comparison is made on resolved paths,
  // not on the text.
  EXPECT_FALSE(collect_inputs(archive, d + "/out.zub"));
  EXPECT_FALSE(collect_inputs(archive, d + "/sub/../out.zub"));
  // A file of the same name in another folder, a path that does not exist, and a folder are all
  // kept as inputs.
  EXPECT_TRUE(collect_inputs(archive, d + "/sub/out.zub"));  // same name, other file
  EXPECT_TRUE(collect_inputs(archive, d + "/missing/out.zub"));
  EXPECT_TRUE(collect_inputs(archive, d + "/sub"));
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace cli
