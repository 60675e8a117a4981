#include "extract/extract.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/blake3.h"
#include "util/platform.h"

namespace pack {
namespace {

// An archive in memory: one block per file, one chunk per block.
struct Tree {
  format::Index index;
  std::vector<zub::Bytes> blocks;
  std::vector<format::FileEntry> entries;

  void file(const std::string& name, const std::string& content, std::uint32_t mode = 0644, bool damaged = false) {
    zub::Bytes bytes(content.begin(), content.end());
    format::BlockInfo b;
    b.raw = bytes.size();
    index.blocks.push_back(b);
    format::ChunkRef c;
    c.block = static_cast<std::uint32_t>(blocks.size());
    c.length = static_cast<std::uint32_t>(bytes.size());
    c.digest = zub::blake3::hash(bytes);
    format::FileEntry e;
    e.name = name;
    e.size = bytes.size();
    e.stored = bytes.size();
    e.digest = zub::blake3::hash(bytes);
    if (damaged) e.digest[0] ^= 1;  // the chunk is sound, the whole file is not
    e.mode = mode;
    e.mtime = 1'600'000'000;
    if (!bytes.empty()) {
      e.chunks.push_back(static_cast<std::uint32_t>(index.chunks.size()));
      index.chunks.push_back(c);
    }
    blocks.push_back(std::move(bytes));
    entries.push_back(std::move(e));
  }
  void folder(const std::string& name, std::uint32_t mode = 0755) {
    format::FileEntry e;
    e.name = name, e.kind = format::kFolder, e.mode = mode, e.mtime = 1'500'000'000, e.nanos = 5;
    e.digest = format::empty_digest();
    entries.push_back(std::move(e));
  }
  void link(const std::string& name, const std::string& target, std::uint8_t kind = format::kSymlink) {
    format::FileEntry e;
    e.name = name, e.kind = kind, e.link = target;
    e.digest = format::empty_digest();
    entries.push_back(std::move(e));
  }
};

struct Run {
  zub::Result<ExtractCounts> counts = ExtractCounts{};
  std::string err;
};

Run run(const Tree& t, const std::optional<std::string>& out) {
  FeedSource src{&t.index, 7, [&](std::uint64_t b) -> zub::Result<zub::Bytes> { return t.blocks[b]; }};
  std::vector<const format::FileEntry*> entries;
  for (const auto& e : t.entries) entries.push_back(&e);
  Run r;
  ::testing::internal::CaptureStderr();
  ExtractCounts counts;
  auto result = with_feed(src, entries, 2, [&](BlockFeed& feed) -> zub::Result<void> {
    counts = ZUB_TRY(rebuild_files(src, entries, out, feed));
    return zub::ok();
  });
  r.err = ::testing::internal::GetCapturedStderr();
  if (result.ok()) r.counts = counts;
  else r.counts = std::move(result).take_error();
  return r;
}

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = zub::platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-extract-test-").value();
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  std::string read(const std::string& rel) {
    std::ifstream f(dir_ + "/out/" + rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) {
    struct stat st;
    return ::lstat((dir_ + "/out/" + rel).c_str(), &st) == 0;
  }
  std::string out() const { return dir_ + "/out"; }
  std::string dir_;
};

TEST_F(Extract, RestoresFilesFoldersAndLinks) {
  Tree t;
  t.file("a.txt", "alpha", 0640);
  t.file("ro/inner.txt", "inside a read-only folder");
  t.file("empty", "");
  t.folder("ro", 0555);
  t.folder("sticky", 01755);
  t.folder("nomode", format::kNoMode);
  t.link("hard", "a.txt", format::kHardLink);
  t.link("ro/up", "../a.txt");
  t.link("dots", "./././a.txt");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(r.counts.value().files, 3u);
  EXPECT_EQ(r.counts.value().failed, 0u);
  EXPECT_EQ(read("a.txt"), "alpha");
  EXPECT_EQ(read("ro/inner.txt"), "inside a read-only folder");
  EXPECT_EQ(read("hard"), "alpha");
  EXPECT_EQ(read("ro/up"), "alpha");
  EXPECT_EQ(read("dots"), "alpha");
  struct stat st;
  ASSERT_EQ(::stat((out() + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat((out() + "/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtime, 1'500'000'000);
  ASSERT_EQ(::stat((out() + "/sticky").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(r.err.find("FAILED"), std::string::npos);
  EXPECT_NE(r.err.find("\r  file 9/9"), std::string::npos);
}

TEST_F(Extract, BadFilesAreReportedAndLeaveNothing) {
  Tree t;
  t.file("good", "fine");
  t.file("bad", "tampered", 0644, true);
  t.link("to-bad", "bad", format::kHardLink);
  for (const bool test_only : {false, true}) {
    const auto r = run(t, test_only ? std::nullopt : std::optional<std::string>(out()));
    ASSERT_TRUE(r.counts.ok());
    EXPECT_EQ(r.counts.value().files, 2u);
    EXPECT_EQ(r.counts.value().failed, 2u);
    EXPECT_NE(r.err.find("\nCHECKSUM MISMATCH: bad\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFAILED: to-bad: the file it links to (bad) was not restored\n"), std::string::npos);
    EXPECT_FALSE(exists("bad"));
    std::system(("rm -rf '" + out() + "'").c_str());
  }
}

TEST_F(Extract, ColonsAndBackslashesAreOrdinaryCharactersOfAName) {
  Tree t;
  t.file("man/Algorithm::Diff.3pm", "perl");
  t.file("back\\slash", "b");
  t.file("after", "still restored");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(r.counts.value().failed, 0u) << r.err;
  EXPECT_EQ(read("man/Algorithm::Diff.3pm"), "perl");
  EXPECT_EQ(read("back\\slash"), "b");
  EXPECT_EQ(read("after"), "still restored");
}

TEST_F(Extract, APublishingFailureStopsTheRunAndLeavesNoStagingFile) {
  Tree t;
  for (int i = 0; i < 40; ++i) t.file("f" + std::to_string(i), "content " + std::to_string(i));
  struct NoLinks : zub::platform::PlatformWrapper {
    zub::Result<void> link(const std::string& a, const std::string& b) override {
      if (b.find("f17") != std::string::npos) return zub::Error::from_errno(EIO);
      return PlatformWrapper::link(a, b);
    }
  } nolinks;
  zub::platform::ScopedPlatform scope(nolinks);
  const auto r = run(t, out());
  ASSERT_FALSE(r.counts.ok());
  EXPECT_EQ(r.counts.error().message(), "Input/output error (os error 5)");
  EXPECT_FALSE(exists("f17"));
  const auto left = zub::platform::current().list_dir(out()).value();
  for (const auto& e : left) EXPECT_EQ(e.name.find(".zub-restore-"), std::string::npos) << e.name;
}

TEST_F(Extract, TestWritesNothing) {
  Tree t;
  t.file("x/y", "data");
  t.folder("x");
  t.link("l", "x/y");
  const auto r = run(t, std::nullopt);
  ASSERT_TRUE(r.counts.ok());
  EXPECT_EQ(r.counts.value().files, 1u);
  EXPECT_FALSE(exists(""));
}

TEST_F(Extract, LinksLeavingTheOutputAreNotRestored) {
  Tree t;
  t.file("a/b/f", "f");
  t.link("a/b/in", "../../a/b/f");
  t.link("a/b/out", "../../../x");
  t.link("abs", "/etc/passwd");
  t.link("drive", "c:x");
  // each link alone stays inside, but e passes through sub, which is the output root
  t.link("d/sub", "..");
  t.link("d/e", "sub/../../etc/passwd");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok()) << r.counts.error().message();
  EXPECT_EQ(r.counts.value().failed, 0u);
  EXPECT_TRUE(exists("a/b/in"));
  EXPECT_TRUE(exists("d/sub"));
  for (const char* name : {"a/b/out", "abs", "drive", "d/e"}) EXPECT_FALSE(exists(name)) << name;
  EXPECT_NE(r.err.find("\nnot restored: abs -> /etc/passwd points outside the output folder\n"), std::string::npos);
  EXPECT_NE(r.err.find("\nwarning: 4 symlink(s) not restored (see above)\n"), std::string::npos);
}

TEST_F(Extract, ExistingFolderIsKeptAndAFileInTheWayFails) {
  ASSERT_EQ(std::system(("mkdir -p '" + out() + "/keep' && chmod 700 '" + out() + "/keep' && touch '" + out() +
                         "/file'").c_str()),
            0);
  Tree t;
  t.folder("keep", 0755);
  t.folder("file");
  const auto r = run(t, out());
  ASSERT_TRUE(r.counts.ok());
  EXPECT_EQ(r.counts.value().failed, 1u);
  EXPECT_NE(r.err.find("\nFAILED: file: output exists and is not a directory\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((out() + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LinkStaysInside, TextualRule) {
  const struct { const char* name; const char* target; bool inside; } cases[] = {
      {"a/b/l", "../../x", true}, {"a/b/l", "../../../x", false}, {"l", "/etc/x", false}, {"l", "c:x", false},
      {"l", "a\\b", false},       {"l", "./././x", true},         {"l", "x//y", true},     {"l", "", true},
      {"l", "..", false},         {"a/l", "..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.name, c.target), c.inside) << c.name << " " << c.target;
}

TEST(LinkChains, FollowsLinksMetOnTheWay) {
  std::unordered_map<std::string, std::string> links = {{"d/sub", ".."}, {"loop", "loop2"}, {"loop2", "loop"},
                                                        {"lib/so", "so.1"}, {"lib/so.1", "so.1.2"}};
  const auto at = [&](const std::string& p) -> std::optional<std::string> {
    const auto it = links.find(p);
    return it == links.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_TRUE(link_escapes_through_links("d/e", "sub/../../etc", at));
  EXPECT_FALSE(link_escapes_through_links("d/e", "sub/x", at));  // sub is the output root
  EXPECT_FALSE(link_escapes_through_links("lib/dev", "so", at)); // a chain of library links
  EXPECT_TRUE(link_escapes_through_links("x", "loop", at));      // never ends: refused
}

}  // namespace
}  // namespace pack
