/*
 * Tests the preflight checks on a real temporary folder, made fresh in SetUp and removed in
 * TearDown, while a fake platform installed through ScopedPlatform bends what the checks see.
 * CaseFolding answers a lookup of the upper-case probe name with the status of the lower-case
 * probe file, as a case-folding file system would. FakeVolume adds a chosen amount of free space,
 * refusal of file creation, and records of the folders whose space was queried and of every path
 * looked up. Only the vfat test uses a real case-folding file system.
 */
#include "preflight/preflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/platform.h"

namespace preflight {
namespace {

namespace os = zub::platform;

// Regular kind and size zero unless given; only name, kind and size are set.
format::FileEntry entry(std::string name, std::uint8_t kind = format::kRegular, std::uint64_t size = 0) {
  format::FileEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.size = size;
  return e;
}

// Answers the upper-case probe's status with the lower-case file's, as a
// file system that folds case would.
class CaseFolding : public os::PlatformWrapper {
 public:
  zub::Result<struct stat> lstat(const std::string& path) override {
    const std::string marker = "/.ZUB-CASE-PROBE-";
    const std::size_t at = path.rfind(marker);
    // Rewrites only when the marker lies in the last path piece: "/d/.ZUB-CASE-PROBE-7-0" is
    // looked up as "/d/.zub-case-probe-7-0", so the probe in tells_case_apart finds the file it
    // just made.
    if (at != std::string::npos && path.find('/', at + 1) == std::string::npos) {
      return inner_.lstat(path.substr(0, at) + "/.zub-case-probe-" + path.substr(at + marker.size()));
    }
    return inner_.lstat(path);
  }
};

// Case folding, and a file system with a chosen amount of free space whose
// queried folders are recorded.
class FakeVolume : public CaseFolding {
 public:
  zub::Result<struct statvfs> statvfs(const std::string& path) override {
    queried.push_back(path);
    // With no free_bytes the query fails, which free_space reports as unknown, so the space check
    // is skipped.
    if (!free_bytes) return zub::Error::from_errno(ENOSYS);
    struct statvfs s {};
    // A fragment size of 1 makes f_bavail the byte count. free_space multiplies by f_frsize, so
    // f_bsize does not change the result.
    s.f_frsize = 1;
    s.f_bsize = 4096;
    s.f_bavail = *free_bytes;
    return s;
  }
  zub::Result<int> open(const std::string& path, int flags, mode_t mode) override {
    // Failing every creating open makes the case probe impossible, and tells_case_apart answers
    // that with true.
    if (deny_creation && (flags & O_CREAT)) return zub::Error::from_errno(EACCES);
    return inner_.open(path, flags, mode);
  }
  zub::Result<struct stat> lstat(const std::string& path) override {
    // Every lstat is recorded, whether or not folding is on: the destination lookup, the probe
    // lookup and each existing-output lookup alike.
    looked_at.push_back(path);
    return fold_case ? CaseFolding::lstat(path) : inner_.lstat(path);
  }

  std::optional<std::uint64_t> free_bytes;
  bool fold_case = false;
  bool deny_creation = false;
  std::vector<std::string> queried;
  std::vector<std::string> looked_at;
};

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = os::current().make_temp_dir(os::current().temp_dir(), "zub-preflight-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  // Removes the whole temporary folder, whatever a test left in it.
  void TearDown() override { (void)std::system(fmt::format("rm -rf '{}'", dir_).c_str()); }

  void touch(const std::string& path) {
    auto f = os::File::open(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f.ok()) << path;
  }
  // A folder that cannot be read lists as empty.
  std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    auto list = os::current().list_dir(path);
    if (list.ok()) {
      for (const auto& e : *list) names.push_back(e.name);
    }
    return names;
  }

  std::string dir_;
};

TEST(PreflightFail, MessageShape) {
  struct Case {
    std::vector<std::string> items;
    std::size_t total;
    std::string message;
  };
  // Items and total vary independently. The last case lists five items yet counts nine, so four
  // are reported as more; no items leave only the header.
  const Case cases[] = {
      {{}, 0, "head:"},
      {{"a"}, 1, "head:\n  a"},
      {{"1", "2", "3", "4", "5"}, 5, "head:\n  1\n  2\n  3\n  4\n  5"},
      {{"1", "2", "3", "4", "5", "6"}, 6, "head:\n  1\n  2\n  3\n  4\n  5\n  ... and 1 more"},
      {{"1", "2", "3", "4", "5"}, 9, "head:\n  1\n  2\n  3\n  4\n  5\n  ... and 4 more"},
  };
  for (const Case& c : cases) {
    const zub::Error e = fail(zub::ErrorKind::AlreadyExists, "head:", c.items, c.total);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.kind(), zub::ErrorKind::AlreadyExists);
  }
}

TEST_F(PreflightTest, LetterCaseCollisionsOnlyWhereCaseFolds) {
  touch(dir_ + "/marker");  // the destination exists and is not empty
  struct Case {
    std::vector<format::FileEntry> entries;
    std::string items;  // expected items after the header, "" when the run passes
  };
  // "a/x" and "A/y" collide only through their folders. "Straße" and "STRASSE" stay apart because
  // lower-casing keeps ß. In "a", "b/c", "B" the folder b meets the file B. Each expected text is
  // a single group.
  const std::vector<Case> cases = {
      {{entry("Readme"), entry("README")}, "\n  README  <->  Readme"},
      {{entry("a/x"), entry("A/y")}, "\n  A  <->  a"},
      {{entry("ÄRGER"), entry("ärger"), entry("Straße"), entry("STRASSE")}, "\n  ÄRGER  <->  ärger"},
      {{entry("ΟΔΟΣ"), entry("οδος")}, "\n  ΟΔΟΣ  <->  οδος"},
      {{entry("a"), entry("b/c"), entry("B")}, "\n  B  <->  b"},
      {{entry("one"), entry("two/three")}, ""},
  };
  // Without folding the probe finds no upper-case file, so the case check never runs and every
  // case passes.
  for (const bool folds : {false, true}) {
    FakeVolume volume;
    volume.fold_case = folds;
    os::ScopedPlatform scoped(volume);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.entries.front().name);
      // No free space is set, so the space check is skipped and only the case check can fail.
      const auto r = check(c.entries, dir_);
      if (!folds || c.items.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(),
                "1 group(s) of paths differ only in letter case, and the destination does not tell case apart; "
                "nothing was extracted (use --file to pick one of each, or extract to a case-sensitive folder):" +
                    c.items);
    }
  }
  // the probe files are gone again
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"marker"});
}

TEST_F(PreflightTest, CollisionGroupsAreSortedAndCounted) {
  FakeVolume volume;
  volume.fold_case = true;
  os::ScopedPlatform scoped(volume);
  // "b/x", "B/x" and "b/X" make two groups: their folders B and b, and the three full paths. With
  // the "ab" and "z" groups that gives four.
  const std::vector<format::FileEntry> entries = {entry("z"), entry("Z"), entry("b/x"), entry("B/x"), entry("b/X"),
                                                  entry("Ab"), entry("aB"), entry("AB")};
  const auto r = check(entries, dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("4 group(s) of paths"));
  EXPECT_THAT(r.error().message(),
              ::testing::EndsWith(":\n  AB  <->  Ab  <->  aB\n  B  <->  b\n  B/x  <->  b/X  <->  b/x\n  Z  <->  z"));
}

TEST_F(PreflightTest, AProbeThatCannotBeCreatedSkipsTheCaseCheck) {
  FakeVolume volume;
  volume.fold_case = true;
  volume.deny_creation = true;
  os::ScopedPlatform scoped(volume);
  // The colliding names pass because a probe that cannot be made counts as telling case apart.
  EXPECT_TRUE(check(std::vector{entry("Readme"), entry("README")}, dir_).ok());
}

TEST_F(PreflightTest, ProbeNamesAlreadyTakenAreSkipped) {
  const int pid = os::current().pid();
  // Probe numbers 0 to 2 are taken beforehand, so the probe has to use number 3.
  for (int n = 0; n < 3; ++n) touch(fmt::format("{}/.zub-case-probe-{}-{}", dir_, pid, n));
  FakeVolume volume;
  volume.fold_case = true;
  os::ScopedPlatform scoped(volume);
  // The collision is still found once a free probe name is reached.
  EXPECT_FALSE(check(std::vector{entry("Readme"), entry("README")}, dir_).ok());
  // the three left-behind names stay, the fourth was made and removed
  EXPECT_EQ(listing(dir_).size(), 3u);
  EXPECT_TRUE(std::find(volume.looked_at.begin(), volume.looked_at.end(),
                        fmt::format("{}/.ZUB-CASE-PROBE-{}-3", dir_, pid)) != volume.looked_at.end());
}

TEST_F(PreflightTest, MissingDestinationProbesItsNearestAncestorAndCreatesNothing) {
  touch(dir_ + "/existing");
  FakeVolume volume;
  volume.fold_case = true;
  volume.free_bytes = 1000;
  os::ScopedPlatform scoped(volume);
  const std::string destination = dir_ + "/not/there/yet";
  // The destination is missing, so "existing" is not reported although a file of that name lies in
  // the probe folder. The space needed is 5 + 5 / 100 + 16777216 = 16777221 bytes, far above the
  // 1000 free.
  const auto r = check(std::vector{entry("existing"), entry("Readme", format::kRegular, 5)}, destination);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::StorageFull);
  EXPECT_EQ(r.error().message(),
            fmt::format("extracting needs about 16.0 MB but only 1000 B is free at {}; nothing was extracted", dir_));
  // Free space was asked only of the nearest existing ancestor.
  EXPECT_EQ(volume.queried, std::vector<std::string>{dir_});
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"existing"});
}

TEST_F(PreflightTest, RelativeDestinationIsMeasuredAsAnAbsolutePath) {
  const std::string sub = dir_ + "/work";
  ASSERT_TRUE(os::current().mkdir(sub, 0755).ok());
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  FakeVolume volume;
  // Zero free bytes fails even an entry of size zero, because of the 16 MiB headroom.
  volume.free_bytes = 0;
  os::ScopedPlatform scoped(volume);
  // The relative "work/new" resolves against the current folder to dir_/work/new; since that is
  // missing, it is measured at dir_/work.
  const auto r = check(std::vector{entry("f")}, "work/new");
  // The previous folder is restored before any assertion, since a failing ASSERT returns from the
  // test at once.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::EndsWith(fmt::format("is free at {}/work; nothing was extracted", dir_)));
}

TEST_F(PreflightTest, ExistingOutputs) {
  const std::string dest = dir_ + "/dest";
  ASSERT_TRUE(os::current().mkdir(dest, 0755).ok());
  ASSERT_TRUE(os::current().mkdir(dest + "/folder", 0755).ok());
  ASSERT_TRUE(os::current().mkdir(dest + "/sub", 0755).ok());
  for (int i = 1; i <= 7; ++i) touch(fmt::format("{}/f{}", dest, i));
  touch(dest + "/sub/inner");
  ASSERT_TRUE(os::current().symlink("nowhere", dest + "/dangling").ok());
  // A file beside the destination, which names leaving the destination would reach.
  touch(dir_ + "/outside");

  struct Case {
    std::vector<format::FileEntry> entries;
    std::string message;  // "" when the run passes
  };
  const std::string tail = " in " + dest + "; nothing was extracted and nothing was overwritten (choose a new folder):";
  // Seven of the eight names exist, so five are listed and two more are counted. A dangling link
  // exists for lstat. Folders are skipped, so only "sub/new" is looked up there, and it is
  // missing. A hard link named like a folder is checked, since only folder kind is skipped.
  const std::vector<Case> cases = {
      {{entry("f1"), entry("f2"), entry("f3"), entry("f4"), entry("f5"), entry("f6"), entry("f7"), entry("new")},
       "7 entries already exist" + tail + "\n  f1\n  f2\n  f3\n  f4\n  f5\n  ... and 2 more"},
      {{entry("new"), entry("sub/inner")}, "1 entry already exists" + tail + "\n  sub/inner"},
      {{entry("dangling", format::kSymlink)}, "1 entry already exists" + tail + "\n  dangling"},
      {{entry("folder", format::kFolder), entry("sub", format::kFolder), entry("sub/new")}, ""},
      {{entry("folder", format::kHardLink), entry("f1", format::kSymlink)},
       "2 entries already exist" + tail + "\n  folder\n  f1"},
      // names that would leave the destination are not looked up
      {{entry("../outside"), entry(dir_ + "/outside"), entry("sub/../../outside"), entry("")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeVolume volume;
    os::ScopedPlatform scoped(volume);
    const auto r = check(c.entries, dest);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), zub::ErrorKind::AlreadyExists);
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Every lookup, the probe's and the destination's included, stays under dest, which shows that
    // names leaving the destination were never looked up.
    for (const std::string& p : volume.looked_at) {
      EXPECT_EQ(p.rfind(dest, 0), 0u) << p << " lies outside the destination";
    }
  }
}

TEST_F(PreflightTest, FreeSpaceNeeded) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  constexpr std::uint64_t kNeededForGiB = 1'101'256'458;  // 1 GiB + 1 GiB / 100 + 16 MiB
  constexpr std::uint64_t kSpare = 16 * 1024 * 1024;
  // Only the regular half counts; the sizes of the hard link, folder and symbolic link are
  // ignored. The need is therefore 536870912 + 5368709 + 16777216, matching the third case.
  const std::vector<format::FileEntry> gib = {entry("half", format::kRegular, kGiB / 2),
                                              entry("copy", format::kHardLink, kGiB / 2),
                                              entry("dir", format::kFolder, 999), entry("l", format::kSymlink, 999)};
  const std::vector<format::FileEntry> gib_files = {entry("half", format::kRegular, kGiB / 2),
                                                    entry("other", format::kRegular, kGiB / 2)};
  const std::vector<format::FileEntry> no_data = {entry("dir", format::kFolder), entry("l", format::kSymlink)};
  // The sum overflows and saturates at the maximum, so the need exceeds even UINT64_MAX - 1 free
  // bytes.
  const std::vector<format::FileEntry> huge = {entry("a", format::kRegular, UINT64_MAX - 5),
                                               entry("b", format::kRegular, 10)};
  struct Case {
    const std::vector<format::FileEntry>* entries;
    std::optional<std::uint64_t> free;
    std::string message;  // "" when the run passes
  };
  const std::string at = " is free at " + dir_ + "; nothing was extracted";
  // Each limit is tried at exactly the need, which passes, and at one byte below, which fails.
  const Case cases[] = {
      {&gib_files, kNeededForGiB, ""},
      {&gib_files, kNeededForGiB - 1, "extracting needs about 1.0 GB but only 1.0 GB" + at},
      // hard links are no file of kind 0 here: they are made as links
      {&gib, kGiB / 2 + kGiB / 200 + kSpare, ""},
      {&no_data, kSpare, ""},
      {&no_data, kSpare - 1, "extracting needs about 16.0 MB but only 16.0 MB" + at},
      {&huge, UINT64_MAX - 1, "extracting needs about 17179869184.0 GB but only 17179869184.0 GB" + at},
      {&huge, std::nullopt, ""},  // unknown free space skips the check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeVolume volume;
    volume.free_bytes = c.free;
    os::ScopedPlatform scoped(volume);
    const auto r = check(*c.entries, dir_);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), zub::ErrorKind::StorageFull);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_F(PreflightTest, FreeSpaceOfARealFolder) {
  EXPECT_TRUE(free_space(dir_).has_value());
  EXPECT_FALSE(free_space(dir_ + "/missing").has_value());
  // A six-byte path with an embedded NUL makes the query fail.
  EXPECT_FALSE(free_space(std::string("/tmp\0x", 6)).has_value());
}

// A real case-folding file system: a vfat image on a loop device. Needs root,
// mkfs.vfat and loop devices; skipped otherwise.
TEST_F(PreflightTest, RealVfatDestination) {
  // Each missing prerequisite skips the test rather than failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a vfat image";
  if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.vfat is not installed";
  const std::string image = dir_ + "/fat.img";
  const std::string mount = dir_ + "/mnt";
  ASSERT_TRUE(os::current().mkdir(mount, 0755).ok());
  const std::string make =
      fmt::format("truncate -s 8M '{0}' && mkfs.vfat '{0}' >/dev/null 2>&1 && mount -o loop '{0}' '{1}' 2>/dev/null",
                  image, mount);
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount a vfat image on a loop device here";
  // The temporary folder is taken to tell case apart. All three results are gathered before
  // unmounting, so a failing assertion below cannot leave the image mounted.
  const auto sensitive = check(std::vector{entry("Readme"), entry("README")}, dir_);
  const auto folded = check(std::vector{entry("Readme"), entry("README")}, mount);
  const auto plain = check(std::vector{entry("one"), entry("two")}, mount);
  (void)std::system(fmt::format("umount '{}'", mount).c_str());
  EXPECT_TRUE(sensitive.ok());
  ASSERT_FALSE(folded.ok());
  EXPECT_THAT(folded.error().message(), ::testing::EndsWith(":\n  README  <->  Readme"));
  EXPECT_TRUE(plain.ok());
}

}  // namespace
}  // namespace preflight
