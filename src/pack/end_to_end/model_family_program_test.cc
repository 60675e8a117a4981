// The pack run through the real program: model families with --model-family,
// and the x86 branch filter in the modes that use transforms.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/testing.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace {

using cli::testing::run_zub;
using pack::testing::TempDir;
namespace platform = zub::platform;

// Two path components are cut from __FILE__, so for
// src/pack/end_to_end/model_family_program_test.cc the result is src/pack/testdata/<name>, a
// sibling of this file's directory.
std::string testdata(const std::string& name) {
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  return here.substr(0, here.rfind('/')) + "/testdata/" + name;
}

bool same_file(const std::string& a, const std::string& b) {
  // cmp -s prints nothing and exits 0 only when both files exist and their bytes are identical, so
  // a missing output file counts as different.
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

void copy_file(const std::string& from, const std::string& to) {
  auto bytes = platform::read_file(from);
  ASSERT_TRUE(bytes.ok()) << from;
  pack::testing::write_bytes(to, *bytes);
}

// Packs `in` with `flags`, extracts it and compares every named file.
cli::testing::Outcome pack_and_restore(const TempDir& dir, const std::vector<std::string>& flags,
                                       const std::vector<std::string>& names, const std::string& tag) {
  // Each call writes its own archive and output directory named after `tag`, so several calls in
  // one test share the `in` tree without overwriting one another's results.
  const std::string archive = dir / (tag + ".zub"), out = dir / ("out-" + tag);
  std::vector<std::string> args = {"c"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(dir / "in");
  args.push_back(archive);
  // Packing, testing and extracting are separate runs of the program; their failures are recorded
  // with EXPECT, so the file comparison still runs, and the pack outcome is returned for callers
  // to check its summary.
  const auto packed = run_zub(args);
  EXPECT_EQ(packed.status, 0) << packed.err;
  const auto tested = run_zub({"t", archive});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  const auto extracted = run_zub({"x", archive, out});
  EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
  for (const auto& n : names) EXPECT_TRUE(same_file(dir / ("in/" + n), out + "/" + n)) << tag << ": " << n;
  return packed;
}

TEST(ModelFamilyProgram, FamiliesPackAsDeltasAndRestoreBitExact) {
  TempDir dir;
  pack::testing::make_dir(dir / "in");
  // The generator writes into the input directory, and its output must include the three member
  // files named below.
  const std::string gen = "/usr/bin/python3 " + testdata("make_model_family.py") + " '" + (dir / "in") + "' 3 11";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
  // named like a model, but its header length is 0: packed as a plain file
  pack::testing::write_file(dir / "in/broken.safetensors", std::string(8, '\0') + "{}");
  pack::testing::write_file(dir / "in/notes.txt", "trained for three steps\n");
  const std::vector<std::string> names = {"member-0.safetensors", "member-1.safetensors", "member-2.safetensors",
                                          "broken.safetensors", "notes.txt"};

  const auto family = pack_and_restore(dir, {"--balanced", "--model-family"}, names, "family");
  // The summary must have a models line that counts only the three members, not
  // broken.safetensors, and reports nonzero XOR deltas and weight-layout bytes.
  const auto at = family.out.find("\n  models: 3 files, ");
  ASSERT_NE(at, std::string::npos) << family.out;
  EXPECT_EQ(family.out.find("models: 3 files, 0 B XOR deltas"), std::string::npos) << family.out;
  EXPECT_EQ(family.out.find(", 0 B bytes in weight layouts"), std::string::npos) << family.out;
  EXPECT_EQ(family.err.find("error"), std::string::npos) << family.err;

  // The same input without --model-family must produce no models line at all.
  const auto plain = pack_and_restore(dir, {"--balanced"}, names, "plain");
  EXPECT_EQ(plain.out.find("models:"), std::string::npos) << plain.out;
}

TEST(ModelFamilyProgram, X86FilterInTheModesThatUseTransforms) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "Debian's own binaries here are not x86 code";
#endif
  TempDir dir;
  pack::testing::make_dir(dir / "in");
  for (const char* tool : {"ls", "cp", "true"})
    if (::access((std::string("/usr/bin/") + tool).c_str(), R_OK) != 0) GTEST_SKIP() << "no /usr/bin/" << tool;
  copy_file("/usr/bin/ls", dir / "in/ls");
  copy_file("/usr/bin/cp", dir / "in/cp");
  struct Case {
    std::vector<std::string> flags;
    bool filtered;
  };
  // Balanced and smart use transforms and must filter; with transforms turned off, or in fast
  // mode, neither the summary line nor the listing tag may appear.
  const std::vector<Case> cases = {
      {{"--balanced"}, true},
      {{"--smart"}, true},
      {{"--balanced", "--no-transforms"}, false},
      {{"--fast"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string tag = "mode" + std::to_string(i);
    const auto packed = pack_and_restore(dir, cases[i].flags, {"ls", "cp"}, tag);
    // Both copied binaries must be counted in one summary line, and the archive listing must show
    // the [bcj-x86] tag exactly when that line is present.
    const bool has_line = packed.out.find("\n  x86 executables: 2 files branch-filtered\n") != std::string::npos;
    EXPECT_EQ(has_line, cases[i].filtered) << tag << "\n" << packed.out;
    const auto listed = run_zub({"l", dir / (tag + ".zub")});
    EXPECT_EQ(listed.out.find("[bcj-x86]") != std::string::npos, cases[i].filtered) << tag << "\n" << listed.out;
  }
  // the context-mixing codec of max is slow: one small binary
  TempDir small;
  pack::testing::make_dir(small / "in");
  copy_file("/usr/bin/true", small / "in/true");
  const auto packed = pack_and_restore(small, {"--max"}, {"true"}, "max");
  EXPECT_NE(packed.out.find("\n  x86 executables: 1 files branch-filtered\n"), std::string::npos) << packed.out;
}

}  // namespace
