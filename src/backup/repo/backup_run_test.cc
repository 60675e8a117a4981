// The backup run and the restore end to end, on a repository in a temporary
// folder and source trees built here; diff, b3sum and stat check what comes
// back.
#include "backup/repo/backup_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "backup/repo/backup_testing.h"
#include "backup/repo/objects.h"
#include "walk/walk.h"

namespace backup::repo {
namespace {

using namespace testing;

using BackupRun = RunFixture;

// The mixed tree of the round trips.
void build_mixed(RunFixture& t) {
  // The mixed tree holds ten regular files (B, a/z, a.txt/b, big, mid, zero, m0, nanos, suid,
  // ro/f), empty folders, symbolic links inside and outside the tree, and hl as a second name of
  // B.
  t.file("B", random_bytes(17, 0));
  t.folder("a");
  t.file("a/z", random_bytes(300, 1));
  t.folder("a.txt");
  t.file("a.txt/b", random_bytes(70000, 2));
  t.folder("nested");
  t.folder("nested/deep");
  t.folder("nested/deep/er");
  t.file("nested/deep/er/big", random_bytes(20 * 1024 * 1024, 3));
  t.file("nested/deep/mid", random_bytes(1024 * 1024 + 3, 4));
  t.folder("nested/empty");
  t.folder("empty");
  t.file("zero", {});
  // m0 gets a modification time of 0, and nanos a time of kOld with 123456789 nanoseconds.
  t.file("m0", random_bytes(10, 5), 0);
  t.file("nanos", random_bytes(1000, 6), kOld, 123456789);
  t.file("suid", random_bytes(100, 7));
  // Set-user-id is added here; the restore leaves it out (0755 is checked below).
  ASSERT_EQ(::chmod(t.at("suid").c_str(), 04755), 0);
  t.folder("ro");
  t.file("ro/f", random_bytes(5000, 8));
  // ro becomes read-only only after ro/f is written into it, since writing into it afterwards
  // would fail.
  ASSERT_EQ(::chmod(t.at("ro").c_str(), 0555), 0);
  ASSERT_EQ(::symlink("a/z", t.at("in").c_str()), 0);
  ASSERT_EQ(::symlink("../B", t.at("a/up").c_str()), 0);
  // out and abs point outside the tree; the restore refuses both, so diff excludes them.
  ASSERT_EQ(::symlink("../../etc/passwd", t.at("out").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", t.at("abs").c_str()), 0);
  ASSERT_EQ(::link(t.at("B").c_str(), t.at("hl").c_str()), 0);
  t.age_folders();
}

TEST_F(BackupRun, MixedTreeRoundTrip) {
  build_mixed(*this);
  const auto first = backup();
  EXPECT_EQ(first.snapshot.seq, 1u);
  EXPECT_FALSE(first.snapshot.parent);
  // Ten: hl is a hard link to B and adds no file of its own.
  EXPECT_EQ(first.stats.files, 10u);
  EXPECT_EQ(first.stats.skipped, 0u);
  EXPECT_EQ(first.stats.unchanged, 0u);

  ::testing::internal::CaptureStderr();
  auto counts = restore(first.snapshot);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->restored, 10u);
  EXPECT_EQ(counts->failed, 0u);
  EXPECT_NE(err.find("not restored: abs -> /etc/passwd points outside the output folder\n"), std::string::npos);
  EXPECT_NE(err.find("not restored: out -> ../../etc/passwd points outside the output folder\n"), std::string::npos);

  // --no-dereference makes diff compare the links themselves rather than what they point to.
  const auto diff = shell(fmt::format("diff -r --no-dereference -x out -x abs '{}' '{}' 2>&1", src, dst));
  EXPECT_EQ(diff.second, 0) << diff.first;
  const auto sums = [](const std::string& root) {
    return shell(fmt::format("cd '{}' && find . -type f | LC_ALL=C sort | xargs b3sum", root)).first;
  };
  EXPECT_EQ(sums(src), sums(dst));
  EXPECT_FALSE(sums(dst).empty());

  // modes (AND 0o777) and modification times, nanoseconds included
  const auto listing = shell(fmt::format("cd '{}' && find . -mindepth 1 ! -type l -printf '%P\\n'", src)).first;
  std::size_t checked = 0;
  for (std::size_t at = 0; at < listing.size();) {
    const auto nl = listing.find('\n', at);
    const std::string rel = listing.substr(at, nl - at);
    at = nl + 1;
    struct stat a, b;
    ASSERT_EQ(::lstat((src + "/" + rel).c_str(), &a), 0);
    ASSERT_EQ(::lstat((dst + "/" + rel).c_str(), &b), 0) << rel;
    EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777) << rel;
    // m0 was saved with time 0, so the restored file keeps the time it was written, later than
    // kOld.
    if (rel == "m0") {
      EXPECT_GT(b.st_mtim.tv_sec, kOld) << "a time of 0 keeps the time of writing";
    } else {
      EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
      EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << rel;
    }
    ++checked;
  }
  EXPECT_GE(checked, 18u);
  struct stat s, h, u;
  ASSERT_EQ(::stat((dst + "/B").c_str(), &s), 0);
  ASSERT_EQ(::stat((dst + "/hl").c_str(), &h), 0);
  // B and hl come back as one file with two names.
  EXPECT_EQ(s.st_ino, h.st_ino);
  ASSERT_EQ(::stat((dst + "/suid").c_str(), &u), 0);
  EXPECT_EQ(u.st_mode & 07777, 0755u);
  EXPECT_EQ(::access((dst + "/out").c_str(), F_OK), -1);

  // a second restore into the same place is refused before anything is written
  const auto before = shell(fmt::format("find '{}' | wc -l", dst)).first;
  // The destination now exists, so the restore fails with AlreadyExists and the entry count stays
  // the same.
  auto again = restore(first.snapshot);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), zub::ErrorKind::AlreadyExists);
  EXPECT_EQ(shell(fmt::format("find '{}' | wc -l", dst)).first, before);
}

TEST_F(BackupRun, EmptySourceFolder) {
  // The fixture's source folder holds nothing here.
  const auto r = backup();
  EXPECT_EQ(r.stats.files, 0u);
  auto counts = restore(r.snapshot);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->restored, 0u);
  EXPECT_EQ(counts->failed, 0u);
}

// An empty folder's tree (00 00 00 00) and a file of four zero bytes have one
// id; stored in either order over two runs, both must restore.
TEST_F(BackupRun, EmptyFolderAndFourZeroBytesShareAnId) {
  // Each order runs in a repository of its own, so the first run's blob is the one the second run
  // meets.
  for (const bool file_first : {true, false}) {
    RepoPlace other;
    Repo r = other.create();
    const std::string s = other.dir.path() + "/s";
    ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
    if (file_first) {
      write_file(s + "/zeros", zub::Bytes(4, 0));
    } else {
      ASSERT_EQ(::mkdir((s + "/e").c_str(), 0755), 0);
    }
    ASSERT_TRUE(repo::backup(r, s, "h", {}).ok());
    if (file_first) {
      ASSERT_EQ(::mkdir((s + "/e").c_str(), 0755), 0);
    } else {
      write_file(s + "/zeros", zub::Bytes(4, 0));
    }
    auto second = repo::backup(r, s, "h", {});
    ASSERT_TRUE(second.ok());
    const std::string out = other.dir.path() + "/out";
    auto counts = restore_with(r, second->snapshot, out, {}, {});
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    // One: the empty folder e adds nothing to the restored count.
    EXPECT_EQ(counts->restored, 1u);
    EXPECT_EQ(counts->failed, 0u);
    EXPECT_EQ(shell(fmt::format("diff -r '{}' '{}'", s, out)).second, 0) << "file first: " << file_first;
  }
}

TEST_F(BackupRun, UnchangedSecondRunStoresNothing) {
  file("one", random_bytes(100000, 9));
  folder("d");
  file("d/two", random_bytes(3000, 10));
  age_folders();
  const auto first = backup();
  const int packs = place.count("packs"), segments = place.count("index");
  EXPECT_GE(packs, 1);
  EXPECT_EQ(segments, 1);
  // Nothing changed and the files are old enough, so both are taken over from the parent: no bytes
  // read, no pack, no new index segment, only one more snapshot.
  const auto second = backup();
  EXPECT_EQ(second.snapshot.seq, 2u);
  EXPECT_EQ(second.snapshot.tree, first.snapshot.tree);
  EXPECT_EQ(second.snapshot.parent, first.snapshot.id);
  EXPECT_EQ(second.stats.unchanged, 2u);
  EXPECT_EQ(second.stats.bytes_read, 0u);
  EXPECT_EQ(second.stats.new_bytes, 0u);
  EXPECT_EQ(second.stats.packs, 0u);
  EXPECT_EQ(place.count("packs"), packs);
  EXPECT_EQ(place.count("index"), segments);
  EXPECT_EQ(place.count("snapshots"), 2);

  BackupOptions all;
  all.read_all = true;
  // read_all reads every byte again (100000 + 3000 = 103000) but stores none of them, since every
  // chunk is already in the index.
  const auto third = backup(all);
  EXPECT_EQ(third.stats.unchanged, 0u);
  EXPECT_EQ(third.stats.new_bytes, 0u);
  EXPECT_EQ(third.stats.bytes_read, 103000u);
  EXPECT_EQ(third.snapshot.tree, first.snapshot.tree);
  EXPECT_EQ(place.count("packs"), packs);
}

TEST_F(BackupRun, InsertedByteStoresLessThanThreeMaxChunks) {
  zub::Bytes data = random_bytes(50 * 1000 * 1000, 11);
  file("big", data);
  backup();
  // One byte inserted in the middle of 50 MB; the bound checks that only the chunks around it are
  // stored again.
  data.insert(data.begin() + 25 * 1000 * 1000, 0x42);
  file("big", data);
  const auto second = backup();
  EXPECT_EQ(second.stats.unchanged, 0u);
  EXPECT_GT(second.stats.new_bytes, 0u);
  EXPECT_LT(second.stats.new_bytes, 3u * repo.config().chunk_max);
}

TEST_F(BackupRun, JournalOptionsKeepTheNamesReadAndCountMultiLinkFiles) {
  file("settled", random_bytes(100, 30));
  folder("d");
  file("d/x", random_bytes(100, 31));
  ASSERT_EQ(::link(at("d/x").c_str(), at("d/y").c_str()), 0);
  age_folders();
  BackupOptions journal;
  journal.journal_options = true;
  const auto first = backup(journal);
  // d/y is a hard link to d/x, so only the two regular files are named; multi_link_files counts
  // both names, as each has a link count of 2.
  EXPECT_EQ(first.stats.changed_files, (std::vector<std::string>{"settled", "d/x"}));
  EXPECT_EQ(first.stats.journal.multi_link_files, 2u);  // both names of the linked file
  file("settled", random_bytes(101, 32));
  const auto second = backup(journal);
  // Only the rewritten file is read again; d/x is taken over from the parent.
  EXPECT_EQ(second.stats.changed_files, (std::vector<std::string>{"settled"}));
  EXPECT_EQ(backup().stats.journal.multi_link_files, 0u);  // not counted without the option
}

TEST_F(BackupRun, RecentlyTouchedFileIsReadAgain) {
  const auto now = zub::platform::current().now().tv_sec;
  // fresh has a modification time of now, so the second run reads its 1000 bytes again, while
  // settled is reused.
  file("fresh", random_bytes(1000, 12), now);
  file("settled", random_bytes(1000, 13));
  backup();
  const auto second = backup();
  EXPECT_EQ(second.stats.unchanged, 1u);
  EXPECT_EQ(second.stats.bytes_read, 1000u);
}

TEST_F(BackupRun, DeletedPackMakesItsFilesBeReadAndStoredAgain) {
  file("one", random_bytes(5000, 14));
  file("two", random_bytes(7000, 15));
  const auto first = backup();
  // With the packs gone the trimmed index is empty, so both files are read and stored again: 5000
  // + 7000 = 12000 new bytes.
  ASSERT_EQ(shell(fmt::format("rm -rf '{}/packs'", place.repo_path)).second, 0);
  const auto second = backup();
  EXPECT_EQ(second.stats.unchanged, 0u);
  EXPECT_EQ(second.stats.new_bytes, 12000u);
  auto counts = restore(second.snapshot);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->restored, 2u);
  EXPECT_EQ(shell(fmt::format("diff -r '{}' '{}'", src, dst)).second, 0);
}

// Opening one path fails with EACCES, as for a file root cannot read; opening
// another first appends to it, as a writer would after the walk.
struct Faults : zub::platform::PlatformWrapper {
  std::set<std::string> unreadable;
  std::string grows;
  // Both faults happen at open time, after the walk has listed the file with its old size.
  zub::Result<int> open(const std::string& p, int f, mode_t m) override {
    if (unreadable.count(p)) return zub::Error::from_errno(EACCES);
    if (p == grows) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
      const zub::Bytes more(200000, 1);
      EXPECT_EQ(::write(fd, more.data(), more.size()), 200000);
      ::close(fd);
    }
    return PlatformWrapper::open(p, f, m);
  }
};

TEST_F(BackupRun, UnreadableAndGrowingFilesAreSkipped) {
  file("ok", random_bytes(100, 16));
  file("secret", random_bytes(100, 17));
  file("log", random_bytes(5000, 18));
  Faults faults;
  faults.unreadable.insert(at("secret"));
  faults.grows = at("log");
  BackupResult r;
  ::testing::internal::CaptureStderr();
  {
    zub::platform::ScopedPlatform scoped(faults);
    r = backup();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("skipped: {}: Permission denied (os error 13)\n", at("secret"))), std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("skipped: {}: changed while it was read (5001 bytes, expected 5000)\n", at("log"))),
            std::string::npos)
      << err;
  // One unreadable file and one that grew; the snapshot records the same count, and only ok is
  // stored.
  EXPECT_EQ(r.stats.skipped, 2u);
  EXPECT_EQ(r.snapshot.skipped, 2u);
  EXPECT_EQ(r.stats.files, 1u);
  auto counts = restore(r.snapshot);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->restored, 1u);
  EXPECT_EQ(shell(fmt::format("ls '{}'", dst)).first, "ok\n");
}

TEST_F(BackupRun, HardLinkWhoseFirstNameWasSkippedIsReadItself) {
  file("a", random_bytes(3000, 19));
  ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0);
  ASSERT_EQ(::link(at("a").c_str(), at("c").c_str()), 0);
  // the walk makes the name it meets first the file, the others hard links
  const auto walked = pack::collect(src);
  ASSERT_TRUE(walked.ok());
  std::string first;
  std::vector<std::string> links;
  // The name of kind 0 goes to first; every other name gets a new slot in links.
  for (const auto& in : *walked) (in.kind == 0 ? first : links.emplace_back()) = in.name;
  ASSERT_EQ(links.size(), 2u);
  Faults faults;
  // Only the walk's first name is unreadable; the other two names of the same file can still be
  // read.
  faults.unreadable.insert(at(first));
  BackupResult r;
  ::testing::internal::CaptureStderr();
  {
    zub::platform::ScopedPlatform scoped(faults);
    r = backup();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.stats.skipped, 1u) << err;
  // One skip for the first name; the first later name is read as a file, and the other name links
  // to it.
  EXPECT_EQ(r.stats.files, 1u) << err;
  // each later name restores on its own, which used to fail as a damaged link
  for (const auto& name : links) {
    const std::string out = place.dir.path() + "/only-" + name;
    auto one = restore(r.snapshot, {name}, out);
    ASSERT_TRUE(one.ok()) << one.error().message();
    EXPECT_EQ(one->restored, 1u);
    EXPECT_EQ(shell(fmt::format("cmp '{}/a' '{}/{}'", src, out, name)).second, 0);
  }
  auto all = restore(r.snapshot);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->restored, 1u);
  EXPECT_EQ(all->failed, 0u);
  struct stat x, y;
  ASSERT_EQ(::stat((dst + "/" + links[0]).c_str(), &x), 0);
  ASSERT_EQ(::stat((dst + "/" + links[1]).c_str(), &y), 0);
  EXPECT_EQ(x.st_ino, y.st_ino);
  // The skipped first name is absent from the restored tree.
  EXPECT_EQ(::access((dst + "/" + first).c_str(), F_OK), -1);
}

TEST_F(BackupRun, LocalStateFailureKeepsTheSavedSnapshot) {
  file("x", random_bytes(10, 20));
  // the state folder is a file: the state cannot be written
  ASSERT_EQ(shell(fmt::format("rm -rf '{0}' && touch '{0}'", place.state)).second, 0);
  ::testing::internal::CaptureStderr();
  auto r = repo::backup(repo, src, "h", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(err.find("warning: snapshot #1 is saved, but the local state could not be written: "), std::string::npos)
      << err;
  // The warning is printed, yet the run succeeds and its snapshot is kept.
  EXPECT_EQ(place.count("snapshots"), 1);
}

}  // namespace
}  // namespace backup::repo
