/*
 * Tests of the staging module: the name checks of safe_join and check_portable_name, folder
 * creation and link refusal in output_path, and the life of a PendingOutput from create_output
 * through publish, through being dropped, or through close_unsynced followed by link_synced. Each
 * test works in its own TempDir and checks the result with stat calls and sorted folder listings.
 * Two tests install a PlatformWrapper subclass with ScopedPlatform, one to make every hard link
 * fail and one to count fsync calls.
 */
#include "staging/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "format/file_entry.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace pack {
namespace {

using testing::TempDir;
using testing::write_file;
namespace platform = zub::platform;

// Sorted names of a folder, hidden staging files included, so a test can show that no
// ".zub-restore-" file was left behind whatever order the file system lists entries in.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  const auto entries = platform::current().list_dir(dir);
  for (const auto& e : *entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Any read failure becomes "<missing>", which the tests use to show that a name does not exist
// yet.
std::string read_text(const std::string& path) {
  auto b = platform::read_file(path);
  return b.ok() ? std::string(b->begin(), b->end()) : "<missing>";
}

// Writes into the output's buffered writer, which every PendingOutput holds from creation; the
// bytes reach the staging file only when it is published or closed.
zub::Result<void> write_text(PendingOutput& out, std::string_view text) {
  return out.writer()->write(zub::as_bytes(text));
}

// An empty root makes safe_join a pure check, so an accepted name comes back unchanged.
TEST(Staging, SafeJoin) {
  EXPECT_EQ(*safe_join("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(*safe_join("", "a b/c.txt"), "a b/c.txt");
  // ordinary characters of a name on Linux and macOS: they cannot leave the folder
  for (const char* fine : {"man/Algorithm::Diff.3pm.gz", "c:x", "a\\b", "a\\..\\b", "C:\\Windows", "..\\x"})
    EXPECT_EQ(*safe_join("/r", fine), std::string("/r/") + fine);
  // Built with an explicit length of 5 because a plain literal would end at the NUL byte.
  const std::string nul("a/b\0c", 5);
  // Each name has an empty, "." or ".." piece: "a//b" has an empty middle piece, and "a/", "/" and
  // "/etc/passwd" have an empty last or first piece.
  for (const std::string bad : {"", "/etc/passwd", "a//b", "a/", ".", "..", "a/../b", "a/./b", "/", "../x"}) {
    auto r = safe_join("", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "unsafe path in archive: " + bad);
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData);
  }
  // The NUL byte appears in the message as the four characters \x00, not as a raw byte.
  auto r = check_portable_name(nul);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsafe path in archive: a/b\\x00c");
  // the name is shown with its control characters escaped
  auto esc = safe_join("", "x/\x1b[2J/..");
  ASSERT_FALSE(esc.ok());
  EXPECT_EQ(esc.error().message(), "unsafe path in archive: x/\\x1b[2J/..");
}

// A colon is refused only as a drive letter at the start: "ab:c" and "1:2" pass, while "c:" and
// "z:/x" fail.
TEST(Staging, PortableNamesRefuseWhatWindowsResolvesAsAPath) {
  for (const char* fine : {"a/b", "ab:c", "dir/C:x", "1:2", "notes: draft.txt"})
    EXPECT_TRUE(check_portable_name(fine).ok()) << fine;
  for (const char* bad : {"a\\b", "..\\evil", "C:evil", "c:", "z:/x", "a/../b", "", "/abs"}) {
    auto r = check_portable_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("unsafe path in archive: ") + bad);
  }
}

// The root "new/root" does not exist yet, and output_path must create it along with a/b, but not
// the output c.txt itself.
TEST(Staging, OutputPathCreatesFoldersAndRefusesLinks) {
  TempDir t;
  auto p = output_path(t / "new/root", "a/b/c.txt");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The expected path is built on the canonical temp folder, because the folder TempDir reports
  // may itself lie behind a link.
  const std::string canon = *platform::current().realpath(t.path());
  EXPECT_EQ(*p, canon + "/new/root/a/b/c.txt");
  struct stat st;
  EXPECT_EQ(::stat((t / "new/root/a/b").c_str(), &st), 0);
  EXPECT_NE(::stat((t / "new/root/a/b/c.txt").c_str(), &st), 0);

  ASSERT_EQ(::symlink((t / "new").c_str(), (t / "rootlink").c_str()), 0);
  auto viaroot = output_path(t / "rootlink", "x");
  ASSERT_FALSE(viaroot.ok());
  EXPECT_EQ(viaroot.error().message(), "output root is not a real directory");
  // links among the root's parents are followed
  EXPECT_TRUE(output_path(t / "rootlink/root", "x").ok());

  // Here "sub" inside the root is a link back to t/new, so going through it to reach x is refused.
  ASSERT_EQ(::symlink((t / "new").c_str(), (t / "new/root/sub").c_str()), 0);
  auto through = output_path(t / "new/root", "sub/x");
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().message(), "output parent is not a real directory");
  // A regular file where a parent folder should be gets the same error as a link.
  write_file(t / "new/root/file", "f");
  EXPECT_EQ(output_path(t / "new/root", "file/x").error().message(), "output parent is not a real directory");
  // A root that names an existing regular file fails with the system error EEXIST.
  auto asfile = output_path(t / "new/root/file", "x");
  ASSERT_FALSE(asfile.ok());
  EXPECT_EQ(asfile.error().os_code(), EEXIST);

  // An unsafe name or a NUL byte fails before anything is created, so "never" must still be
  // missing.
  auto unsafe = output_path(t / "never", "../x");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_NE(::stat((t / "never").c_str(), &st), 0);
  auto nul = output_path(t / "never", std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
  EXPECT_NE(::stat((t / "never").c_str(), &st), 0);
}

TEST(Staging, PublishLinksCompleteFileAndAppliesEntry) {
  TempDir t;
  auto out = create_output(t.path(), "f.txt");
  ASSERT_TRUE(out.ok()) << out.error().message();
  const std::string staging = out->staging();
  // rfind(prefix, 0) == 0 tests that the staging file's base name starts with
  // ".zub-restore-{pid}-".
  EXPECT_EQ(staging.substr(staging.rfind('/') + 1).rfind(fmt::format(".zub-restore-{}-", ::getpid()), 0), 0u);
  ASSERT_TRUE(write_text(*out, "hello").ok());
  format::FileEntry e;
  e.mtime = 1'000'000'000;
  e.nanos = 5;
  // The setuid bit in 04755 is dropped because only mode & 0o777 is applied, so the file ends up
  // 0755.
  e.mode = 04755;
  ASSERT_TRUE(out->publish(&e).ok());
  EXPECT_EQ(read_text(t / "f.txt"), "hello");
  EXPECT_EQ(listing(t.path()), std::vector<std::string>{"f.txt"});
  struct stat st;
  ASSERT_EQ(::stat((t / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_EQ(st.st_nlink, 1u);

  // no mode and time 0: creation permissions and the time of writing stay
  auto plain = create_output(t.path(), "g");
  ASSERT_TRUE(plain.ok());
  format::FileEntry none;
  none.mtime = 0;
  ASSERT_TRUE(plain->publish(&none).ok());
  ASSERT_EQ(::stat((t / "g").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the expected
  // mode is 0666 & ~mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // The modification time is later than the one second count 1'000'000'000, which shows the time
  // of writing was kept.
  EXPECT_GT(st.st_mtim.tv_sec, 1'000'000'000);
}

TEST(Staging, ExistingOutputsAreNeverReplaced) {
  TempDir t;
  write_file(t / "file", "keep");
  testing::make_dir(t / "dir");
  // A dangling link counts as an existing output, just like a file or a folder.
  ASSERT_EQ(::symlink("missing", (t / "dangling").c_str()), 0);
  for (const char* name : {"file", "dir", "dangling"}) {
    auto r = create_output(t.path(), name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "output already exists");
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::AlreadyExists);
  }
  EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"dangling", "dir", "file"}));

  // a file that appears between staging and publishing stays untouched
  auto late = create_output(t.path(), "late");
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(write_text(*late, "new").ok());
  // The target appears after staging, so publish's link fails with EEXIST and the file written
  // here keeps its contents.
  write_file(t / "late", "first");
  auto r = late->publish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), EEXIST);
  EXPECT_EQ(read_text(t / "late"), "first");
  // The listing gains only "late", which shows the failed publish removed its staging file.
  EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"dangling", "dir", "file", "late"}));
}

TEST(Staging, DroppedOutputLeavesNothingAndTakenNamesAreSkipped) {
  TempDir t;
  // The counter is read to predict the next staging name, and a file is planted under it so that
  // create_output must skip to next + 1.
  const std::uint64_t next = NEXT_OUTPUT.load();
  write_file(t / fmt::format(".zub-restore-{}-{}.tmp", ::getpid(), next), "left by an earlier process");
  {
    auto out = create_output(t.path(), "x");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->staging(), *platform::current().realpath(t.path()) +
                                  fmt::format("/.zub-restore-{}-{}.tmp", ::getpid(), next + 1));
    ASSERT_TRUE(write_text(*out, "abc").ok());
  }
  // Leaving the scope destroys the unpublished output: its staging file is gone, "x" was never
  // made and only the planted file remains.
  EXPECT_EQ(listing(t.path()), std::vector<std::string>{fmt::format(".zub-restore-{}-{}.tmp", ::getpid(), next)});
}

// A file system without hard links: publishing fails and cleans up.
class NoLinks : public platform::PlatformWrapper {
 public:
  // Every link fails with EPERM, as on a file system without hard links.
  zub::Result<void> link(const std::string&, const std::string&) override { return zub::Error::from_errno(EPERM); }
};

TEST(Staging, FailedLinkRemovesStagingFile) {
  TempDir t;
  NoLinks no;
  platform::ScopedPlatform scope(no);
  auto out = create_output(t.path(), "x");
  ASSERT_TRUE(out.ok());
  auto r = out->publish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), EPERM);
  // An empty folder shows that the failed publish removed its staging file and never made "x".
  EXPECT_TRUE(listing(t.path()).empty());
}

// Closing without a sync keeps the output unnamed until it is linked; a file
// on another device than the one the caller syncs is synchronised itself.
TEST(Staging, CloseUnsyncedThenLinkSynced) {
  TempDir t;
  // Counts the fsync calls that go through the platform, so the test can see whether
  // close_unsynced synchronised the file itself.
  struct Syncs : platform::PlatformWrapper {
    int files = 0;
    zub::Result<void> fsync(int fd) override {
      ++files;
      return PlatformWrapper::fsync(fd);
    }
  } syncs;
  platform::ScopedPlatform scope(syncs);
  struct stat root;
  ASSERT_EQ(::stat(t.path().c_str(), &root), 0);
  format::FileEntry e;
  e.mode = 0640;
  e.mtime = 1'600'000'000;
  for (const bool same_device : {true, false}) {
    const std::string name = same_device ? "same" : "other";
    auto out = create_output(t.path(), name);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(write_text(*out, "bytes of " + name).ok());
    const int before = syncs.files;
    // Passing st_dev + 1 makes the file look as if it lies on another device, which forces its own
    // sync.
    const auto length = out->close_unsynced(&e, same_device ? root.st_dev : root.st_dev + 1);
    ASSERT_TRUE(length.ok()) << length.error().display();
    // "bytes of " has 9 characters, so "same" gives 13 and "other" gives 14.
    EXPECT_EQ(length.value(), 9 + name.size());
    // An fsync happens only in the other-device round: 0 calls for "same" and 1 for "other".
    EXPECT_EQ(syncs.files - before, same_device ? 0 : 1) << name;
    EXPECT_EQ(read_text(t.path() + "/" + name), "<missing>");  // no name before the link
    ASSERT_TRUE(out->link_synced().ok());
    EXPECT_EQ(read_text(t.path() + "/" + name), "bytes of " + name);
    struct stat st;
    ASSERT_EQ(::stat((t.path() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtime, 1'600'000'000);
  }
  EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"other", "same"}));
}

}  // namespace
}  // namespace pack
