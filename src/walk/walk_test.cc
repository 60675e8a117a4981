/*
 * Tests the walk against real temporary folders. They cover result order, single-file and link
 * roots, hard-link grouping, warnings for entries left out, error handling through both collect
 * and collect_with, and normalisation of times before 1970. One test routes the walk's platform
 * calls through a wrapper that refuses one listing, and another forks a child that gives up root
 * to meet a real permission error. Each TempDir removes its tree when its test ends.
 */
#include "walk/walk.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "walk/testing.h"

namespace pack {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::make_dir;
namespace platform = zub::platform;

std::vector<std::string> names(const std::vector<InputFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

TEST(Walk, OrdersRegularFilesByExtensionThenBaseNameThenOthersByKind) {
  TempDir t;
  // Each file holds its own name as content, so "c" is 1 byte long.
  for (const char* n : {"c", "d.jpg", "b.TXT", "a.txt", "A.txt"}) write_file(t / n, n);
  make_dir(t / "x");
  write_file(t / "x/.profile", "p");
  make_dir(t / "z");
  make_dir(t / "docs.old");
  write_file(t / "docs.old/readme", "r");
  ASSERT_EQ(::symlink("c", (t / "y").c_str()), 0);
  auto files = collect(t.path());
  ASSERT_TRUE(files.ok()) << files.error().message();
  // "c" and "docs.old/readme" have an empty extension, and "c" sorts before "readme". Then come
  // jpg, profile and txt, where "A.txt" precedes "a.txt" by raw bytes. After the regular files
  // come the folders, then the link.
  EXPECT_EQ(names(*files), (std::vector<std::string>{"c", "docs.old/readme", "d.jpg", "x/.profile", "A.txt",
                                                     "a.txt", "b.TXT", "docs.old", "x", "z", "y"}));
  const auto& link = files->back();
  EXPECT_EQ(link.kind, 2);
  EXPECT_EQ(link.link, "c");
  EXPECT_EQ(link.size, 0u);
  EXPECT_EQ((*files)[0].path, t / "c");
  EXPECT_EQ((*files)[0].size, 1u);
}

TEST(Walk, SingleFileAndEmptyFolders) {
  TempDir t;
  make_dir(t / "notes");
  write_file(t / "notes/list.TXT", "abc");
  // A file root gives one entry named after its last component.
  auto one = collect(t / "notes/list.TXT");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "list.TXT");
  EXPECT_EQ((*one)[0].size, 3u);
  EXPECT_EQ((*one)[0].path, t / "notes/list.TXT");

  // a link to a file is archived as the file under the link's name
  ASSERT_EQ(::symlink((t / "notes/list.TXT").c_str(), (t / "ln").c_str()), 0);
  auto via = collect(t / "ln");
  ASSERT_TRUE(via.ok());
  ASSERT_EQ(via->size(), 1u);
  EXPECT_EQ((*via)[0].name, "ln");
  EXPECT_EQ((*via)[0].kind, 0);
  EXPECT_EQ((*via)[0].size, 3u);

  make_dir(t / "empty");
  // An empty folder gives an empty list, not an error.
  EXPECT_TRUE(collect(t / "empty")->empty());
  make_dir(t / "empty/d");
  EXPECT_EQ(names(*collect(t / "empty")), std::vector<std::string>{"d"});
  EXPECT_EQ(collect(t / "empty")->at(0).kind, 1);

  // a link to a folder as the walked path is walked as that folder
  ASSERT_EQ(::symlink((t / "notes").c_str(), (t / "notes-link").c_str()), 0);
  EXPECT_EQ(names(*collect(t / "notes-link")), std::vector<std::string>{"list.TXT"});
}

TEST(Walk, HardLinksBecomeOneFileAndLinksToIt) {
  TempDir t;
  make_dir(t / "in");
  write_file(t / "in/a", "shared");
  ASSERT_EQ(::link((t / "in/a").c_str(), (t / "in/b").c_str()), 0);
  ASSERT_EQ(::link((t / "in/a").c_str(), (t / "in/c").c_str()), 0);
  write_file(t / "outside", "o");
  // Only one name of this inode lies inside the walked folder, so "d" stays a regular file.
  ASSERT_EQ(::link((t / "outside").c_str(), (t / "in/d").c_str()), 0);
  auto files = collect(t / "in");
  ASSERT_TRUE(files.ok());
  int regular = 0;
  std::string first;
  for (const auto& f : *files)
    if (f.kind == 0 && f.name != "d") ++regular, first = f.name;
  EXPECT_EQ(regular, 1);
  int links = 0;
  for (const auto& f : *files) {
    if (f.kind == 3) {
      ++links;
      EXPECT_EQ(f.link, first);
      EXPECT_EQ(f.size, 0u);
      // The front entry is the shared file, since its name sorts before "d".
      EXPECT_EQ(f.mtime, files->front().mtime);
    }
  }
  EXPECT_EQ(links, 2);
  EXPECT_EQ(files->back().kind, 3);
}

TEST(Walk, SpecialAndNonUtf8NamesAreWarnedAndLeftOut) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  make_dir(t / "bad\xff");
  write_file(t / "bad\xff/inner", "i");
  write_file(t / "ok", "k");
  ASSERT_EQ(::symlink("tar\xfe", (t / "badlink").c_str()), 0);
  ::testing::internal::CaptureStderr();
  auto files = collect(t.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(names(*files), std::vector<std::string>{"ok"});
  EXPECT_NE(err.find("warning: not archived (special file): pipe\n"), std::string::npos) << err;
  // The source path is printed with the bad byte replaced.
  EXPECT_NE(err.find("warning: not archived (name is not UTF-8): " + t.path() + "/bad\xEF\xBF\xBD\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: not archived (link target is not UTF-8): badlink\n"), std::string::npos) << err;
  // Nothing below the skipped folder was visited or warned about.
  EXPECT_EQ(err.find("inner"), std::string::npos);

  auto fifo = collect(t / "pipe");
  ASSERT_FALSE(fifo.ok());
  // A FIFO root is not a regular file, so the walk tries to list it, and that root listing fails
  // with ENOTDIR.
  EXPECT_EQ(fifo.error().os_code(), ENOTDIR);
  auto missing = collect(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), zub::ErrorKind::NotFound);
}

// Fails listing one folder with EACCES, as an unreadable folder would.
class DenyListing : public platform::PlatformWrapper {
 public:
  explicit DenyListing(std::string denied) : denied_(std::move(denied)) {}
  zub::Result<std::vector<platform::DirEntry>> list_dir(const std::string& p) override {
    // The check compares exact path strings, so the denied path must match the one the walk builds
    // with join.
    if (p == denied_) return zub::Error::from_errno(EACCES);
    return inner_.list_dir(p);
  }

 private:
  std::string denied_;
};

TEST(Walk, UnreadableSubfolderEndsCollectOrIsSkippedByHandler) {
  TempDir t;
  make_dir(t / "locked");
  write_file(t / "locked/secret", "s");
  write_file(t / "open", "o");
  DenyListing deny(t / "locked");
  // The test relies on this scope routing the walk's platform calls to deny.
  platform::ScopedPlatform scope(deny);
  auto strict = collect(t.path());
  ASSERT_FALSE(strict.ok());
  // The root listed fine, so this error came from collect's handler for the subfolder.
  EXPECT_EQ(strict.error().os_code(), EACCES);

  std::vector<std::string> skipped;
  auto lenient = collect_with(t.path(), [&](const std::string& p, const zub::Error&) -> zub::Result<void> {
    skipped.push_back(p);
    return zub::ok();
  });
  ASSERT_TRUE(lenient.ok());
  // "locked" still appears as a folder because it was recorded while the root was listed; only its
  // contents are missing.
  EXPECT_EQ(names(*lenient), (std::vector<std::string>{"open", "locked"}));
  EXPECT_EQ(skipped, std::vector<std::string>{t / "locked"});
}

// The same with real permissions, in a child that has dropped root.
TEST(Walk, UnreadableSubfolderWithoutPrivileges) {
  TempDir t;
  // The child may run under a different user after dropping root, so it must still be able to
  // enter the root.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  make_dir(t / "locked");
  write_file(t / "locked/secret", "s");
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
  // A non-root user who can still read a mode-0 folder shows that permissions are not enforced
  // here.
  if (::geteuid() != 0 && ::access((t / "locked").c_str(), R_OK) == 0) GTEST_SKIP() << "permissions not enforced here";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3 means privileges could not be dropped, which is kept apart from 1, the wrong
    // result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto r = collect(t.path());
    ::_exit(!r.ok() && r.error().os_code() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Walk, FileTime) {
  struct Case {
    std::int64_t s, n;
    std::uint64_t want_s;
    std::uint32_t want_n;
  } cases[] = {
      {5, 7, 5, 7}, {5, -1, 4, 999'999'999}, {0, -1, 0, 0}, {-3, 5, 0, 0}, {5, 1'000'000'000, 0, 0},
      {5, -1'000'000'000, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [s, n] = file_time(c.s, c.n);
    EXPECT_EQ(s, c.want_s) << c.s << " " << c.n;
    EXPECT_EQ(n, c.want_n) << c.s << " " << c.n;
  }
}

TEST(Walk, TimesBefore1970) {
  TempDir t;
  write_file(t / "old", "o");
  // The access time is left unchanged, and the modification time is set one day before 1970.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "old").c_str(), times, 0), 0);
  auto files = collect(t.path());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[0].mtime, 0);
  EXPECT_EQ((*files)[0].mtime_nanos, 0u);
}

}  // namespace
}  // namespace pack
