#include "extract/staging_ahead.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "util/platform.h"

namespace pack {
namespace {

namespace platform = zub::platform;

class StagingAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-staging-ahead-test-").value();
    root_ = dir_ + "/out";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void files(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      format::FileEntry e;
      e.name = n;
      store_.push_back(std::move(e));
    }
    for (const auto& e : store_) entries_.push_back(&e);
  }
  // Everything under the root, relative to it, in byte order.
  std::vector<std::string> tree(const std::string& sub = "") {
    std::vector<std::string> out;
    const std::string path = sub.empty() ? root_ : root_ + "/" + sub;
    auto list = platform::current().list_dir(path);
    if (!list.ok()) return out;
    for (const auto& e : list.value()) {
      const std::string rel = sub.empty() ? e.name : sub + "/" + e.name;
      out.push_back(rel);
      struct stat st;
      if (::lstat((root_ + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (auto& r : tree(rel)) out.push_back(std::move(r));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool staging(const std::string& rel) { return rel.find(".zub-restore-") != std::string::npos; }

  std::string dir_, root_;
  std::deque<format::FileEntry> store_;
  std::vector<const format::FileEntry*> entries_;
};

// Outputs staged ahead and never taken, or passed over, go with the folders
// made for them; what was taken is the consumer's.
TEST_F(StagingAheadTest, WhatIsNotTakenLeavesNothing) {
  files({"a/x", "skipped/s", "b/c/y", "d/z", "e/w"});
  MadeFolders made(root_);
  {
    StagingAhead ahead(made, entries_, [](std::size_t i) { return i == 1; }, 2);
    auto first = ahead.take(0);
    ASSERT_TRUE(first.output.ok()) << first.output.error().display();
    EXPECT_EQ(first.made, std::vector<std::string>{"a"});
    ASSERT_TRUE(std::move(first.output).value().publish().ok());
    auto third = ahead.take(3);  // b/c/y passed over
    ASSERT_TRUE(third.output.ok());
    EXPECT_EQ(third.made, std::vector<std::string>{"d"});
    const std::string staged = third.output.value().staging();
    EXPECT_EQ(::access(staged.c_str(), F_OK), 0);
    // the skipped entry was never staged
    EXPECT_EQ(::access((root_ + "/skipped").c_str(), F_OK), -1);
  }  // e/w, staged ahead or not, is dropped here
  const std::vector<std::string> left = tree();
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/x", "d"})) << ::testing::PrintToString(left);
}

// A path that is a file and a folder of another file is staged by the
// consumer at its turn: the first of the two in entry order gets it.
TEST_F(StagingAheadTest, APathThatIsAFileAndAFolderIsStagedInTurn) {
  files({"p/q", "p", "other/o"});
  MadeFolders made(root_);
  StagingAhead ahead(made, entries_, [](std::size_t) { return false; }, 2);
  // the stagers are past "p" once "other" is made: it was not staged ahead
  for (int i = 0; i < 400 && ::access((root_ + "/other").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto q = ahead.take(0);
  ASSERT_TRUE(q.output.ok());
  EXPECT_EQ(q.made, std::vector<std::string>{"p"});
  ASSERT_TRUE(std::move(q.output).value().publish().ok());
  auto p = ahead.take(1);
  ASSERT_FALSE(p.output.ok());
  EXPECT_EQ(p.output.error().message(), "output already exists");
  EXPECT_TRUE(p.made.empty());
  auto o = ahead.take(2);
  ASSERT_TRUE(o.output.ok());
  ASSERT_TRUE(std::move(o.output).value().publish().ok());
  EXPECT_EQ(tree(), (std::vector<std::string>{"other", "other/o", "p", "p/q"}));
}

// Swaps a folder for a link to somewhere else once a given number of staging
// files were made: the files staged after it must not go through the link.
struct SwapsAFolder : platform::PlatformWrapper {
  std::string folder, outside;
  int after = 0;
  std::atomic<int> staged{0};
  zub::Result<int> openat(int d, const std::string& n, int f, mode_t m) override {
    auto fd = PlatformWrapper::openat(d, n, f, m);
    if (fd.ok() && (f & O_CREAT) && ++staged == after) {
      // in one step, so that the folder is never missing meanwhile
      const std::string link = folder + ".link";
      EXPECT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
      EXPECT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
    }
    return fd;
  }
};

TEST_F(StagingAheadTest, AFolderReplacedByALinkMidRunIsNeverWrittenThrough) {
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  files({"sub/f0", "sub/f1", "sub/f2", "sub/f3", "sub/f4", "sub/f5", "sub/f6", "sub/f7"});
  SwapsAFolder swap;
  swap.folder = root_ + "/sub";
  swap.outside = outside;
  swap.after = 3;
  platform::ScopedPlatform scope(swap);
  MadeFolders made(root_);
  std::size_t refused = 0;
  {
    StagingAhead ahead(made, entries_, [](std::size_t) { return false; }, 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      auto s = ahead.take(i);
      if (!s.output.ok()) {
        EXPECT_EQ(s.output.error().message(), "output parent is not a real directory");
        ++refused;
        made.fail(std::move(s.made));
        continue;
      }
      auto out = std::move(s.output).value();
      ASSERT_TRUE(out.writer()->write(zub::as_bytes(std::string_view("bytes"))).ok());
      (void)out.publish();  // a file staged in the moved folder is not found through the link
    }
  }
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(platform::current().list_dir(outside).value().size(), 0u);
}

}  // namespace
}  // namespace pack
