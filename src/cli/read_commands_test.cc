// `zub l`, `zub x` and `zub t` run as a program over archives written by the
// test-side archive writer.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/testing.h"
#include "cli/testing.h"

namespace cli {
namespace {

using cli::testing::run_zub;
using pack::testing::ArchiveBuilder;

// Each test gets its own temp folder, which TearDown removes.
class ReadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = zub::platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-read-test-").value();
  }
  // These tests change no permissions, so a plain rm -rf is enough.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Two snapshots: the second changes a.txt and adds b.txt, a folder and links.
  std::string two_snapshots() {
    // Both snapshots are built on one builder, so the second one is written after the first in the
    // same archive.
    ArchiveBuilder b;
    auto a1 = b.file("a.txt", "first version");
    b.add_full_snapshot(1'700'000'000, {a1});
    b.finish();
    auto a2 = b.file("a.txt", "second version");
    auto sub = b.file("dir/b.txt", "bee");
    // `hard` is a hard link to a.txt and `link` a symlink to dir/b.txt; the expected count of 2
    // files leaves the links and the folder out.
    b.add_full_snapshot(1'700'086'400, {a2, sub, ArchiveBuilder::special("dir", format::kFolder),
                                        ArchiveBuilder::special("link", format::kSymlink, "dir/b.txt"),
                                        ArchiveBuilder::special("hard", format::kHardLink, "a.txt")});
    b.finish(true);
    const std::string p = path("two.zub");
    pack::testing::write_file(p, b.bytes());
    return p;
  }
  std::string dir_;
};

TEST_F(ReadCommands, ExtractsTheNewestOrAChosenSnapshot) {
  const std::string archive = two_snapshots();
  const auto x = run_zub({"x", archive, path("out")});
  ASSERT_EQ(x.status, 0) << x.err;
  // rfind with position 0 checks that the output starts with this text.
  EXPECT_EQ(x.out.rfind("extracted 2 files in ", 0), 0u) << x.out;
  EXPECT_NE(x.out.find("s, all verified\n"), std::string::npos);
  EXPECT_EQ(read("out/a.txt"), "second version");
  EXPECT_EQ(read("out/link"), "bee");
  EXPECT_EQ(read("out/hard"), "second version");

  // `-s 1` chooses the first snapshot, which holds only a.txt, so `dir` must not exist.
  const auto first = run_zub({"x", "-s", "1", archive, path("old")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read("old/a.txt"), "first version");
  struct stat st;
  EXPECT_NE(::lstat(path("old/dir").c_str(), &st), 0);

  // a hard link selected without its target becomes a copy of it
  const auto one = run_zub({"x", "--file", "hard", archive, path("one")});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(read("one/hard"), "second version");
  EXPECT_NE(::lstat(path("one/a.txt").c_str(), &st), 0);

  // the same output again: the preflight names what exists, writes nothing
  const auto again = run_zub({"x", archive, path("out")});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("error: 4 entries already exist in " + path("out") +
                                "; nothing was extracted and nothing was overwritten (choose a new folder):",
                            0),
            0u)
      << again.err;

  const auto t = run_zub({"t", archive});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out.rfind("tested 2 files in ", 0), 0u);
  // Asks for snapshot 3 of an archive that has two.
  const auto missing = run_zub({"t", "-s", "3", archive});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: snapshot 3 does not exist (the archive has 2)\n");
}

TEST_F(ReadCommands, DamageIsReported) {
  ArchiveBuilder b;
  auto good = b.file("good", "good content");
  auto bad = b.file("bad", "bad content");
  // Flips one bit of one digest byte.
  bad.digest[3] ^= 0x40;  // the file's own digest no longer matches its chunks
  b.add_full_snapshot(1'700'000'000, {good, bad});
  b.finish();
  const std::string archive = path("bad.zub");
  pack::testing::write_file(archive, b.bytes());
  const auto t = run_zub({"t", archive});
  EXPECT_EQ(t.status, 1);
  // `t` reports `bad` but still counts both files as tested.
  EXPECT_NE(t.err.find("\nCHECKSUM MISMATCH: bad\n"), std::string::npos) << t.err;
  EXPECT_EQ(t.out.rfind("tested 2 files in ", 0), 0u);
  EXPECT_NE(t.out.find("s, 1 FAILED\n"), std::string::npos);

  // a damaged block fails the file that needs it; the others are restored and
  // nothing partial is left
  zub::Bytes& bytes = b.bytes();
  // Per the expected message, block 1 is bad's block.
  const auto& second = b.index().blocks[1];
  // Inverts every bit of the block's middle byte.
  bytes[second.offset + second.stored / 2] ^= 0xFF;
  pack::testing::write_file(archive, bytes);
  const auto x = run_zub({"x", archive, path("out")});
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.err.find("\nFAILED: bad: block 1: "), std::string::npos) << x.err;
  // A damaged block fails only its file; nothing is printed as "error: ".
  EXPECT_EQ(x.err.find("error: "), std::string::npos) << x.err;
  EXPECT_NE(x.out.find("s, 1 FAILED\n"), std::string::npos) << x.out;
  EXPECT_EQ(read("out/good"), "good content");
  struct stat st;
  EXPECT_NE(::lstat(path("out/bad").c_str(), &st), 0);
  const auto listing = run_zub({"l", archive});
  EXPECT_EQ(listing.status, 0);
}

TEST_F(ReadCommands, NotAnArchive) {
  // Plain text long enough to pass the size check, so `l` must reject it by its content.
  pack::testing::write_file(path("plain"), zub::as_bytes("just some text, long enough to pass the size check......"));
  const auto o = run_zub({"l", path("plain")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: not an zub archive\n");
}

}  // namespace
}  // namespace cli
