// A backup run cut short: killed while it writes packs and between its index
// segment and its snapshot, and a repository that runs out of space. Older
// snapshots must restore bit for bit, and the next run must store what was
// missing.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "backup/repo/backup_testing.h"

namespace backup::repo {
namespace {

using namespace testing;
using storage::testing::ForwardingStorage;

// Kills the process at the n-th put whose name starts with `prefix`.
class KillingStorage : public ForwardingStorage {
 public:
  KillingStorage(std::unique_ptr<storage::Storage> inner, std::string prefix, int nth)
      : ForwardingStorage(*inner), owned_(std::move(inner)), prefix_(std::move(prefix)), left_(nth) {}
  zub::Result<void> put(const std::string& n, zub::ByteView d) override {
    if (n.starts_with(prefix_) && --left_ == 0) ::raise(SIGKILL);
    return ForwardingStorage::put(n, d);
  }

 private:
  std::unique_ptr<storage::Storage> owned_;
  std::string prefix_;
  int left_;
};

using Killed = RunFixture;

// Runs one backup in a child process that is killed at that put.
void backup_killed_at(RunFixture& t, const std::string& prefix, int nth) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = Repo::open_on(std::make_unique<KillingStorage>(std::make_unique<storage::LocalStorage>(t.place.repo_path),
                                                            prefix, nth),
                           crypto::Unlock::with_password(zub::as_bytes("pw")));
    if (!r.ok()) ::_exit(3);
    (void)repo::backup(*r, t.src, "h", {});
    ::_exit(4);  // the kill never came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST_F(Killed, OlderSnapshotsRestoreAndTheNextRunStoresWhatWasMissing) {
  // two kill points, each checked once: a pack in the middle, and the
  // snapshot after its index segment
  struct Point {
    const char* prefix;
    int nth;
  };
  for (const Point p : {Point{"packs/", 2}, Point{"snapshots/", 1}}) {
    RunFixture& t = *this;
    const std::string tag = p.prefix;
    ASSERT_EQ(shell(fmt::format("rm -rf '{}' && mkdir '{}'", t.src, t.src)).second, 0);
    t.file("old", random_bytes(300000, 1));
    const auto first = t.backup();
    // enough new content for several 16 MiB packs
    t.file("new1", random_bytes(20 * 1024 * 1024, 2));
    t.file("new2", random_bytes(20 * 1024 * 1024, 3));
    const int segments = t.place.count("index");
    backup_killed_at(t, p.prefix, p.nth);
    if (tag == "snapshots/") EXPECT_EQ(t.place.count("index"), segments + 1);

    // the killed run's lock stays until someone deletes it
    auto held = repo::backup(t.repo, t.src, "h", {});
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().kind(), zub::ErrorKind::WouldBlock);
    ASSERT_EQ(::unlink((t.place.repo_path + "/locks/writer").c_str()), 0);

    Repo again = t.place.open();
    const auto snaps = again.snapshots();
    ASSERT_TRUE(snaps.ok()) << snaps.error().message();
    EXPECT_EQ(snaps->back().seq, first.snapshot.seq) << tag;
    const std::string old_out = t.place.dir.path() + "/old-" + std::to_string(p.nth) + tag.substr(0, 1);
    auto counts = restore_with(again, snaps->back(), old_out, {}, {});
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    EXPECT_EQ(counts->failed, 0u);
    EXPECT_EQ(shell(fmt::format("cmp '{}/old' '{}/old'", t.src, old_out)).second, 0);

    // an index segment that survived the kill spares the next run its blobs
    auto next = repo::backup(again, t.src, "h", {});
    ASSERT_TRUE(next.ok()) << next.error().message();
    if (tag == "snapshots/") {
      EXPECT_EQ(next->stats.new_bytes, 0u);
    } else {
      EXPECT_GT(next->stats.new_bytes, 0u);
    }
    const std::string new_out = t.place.dir.path() + "/new-" + std::to_string(p.nth) + tag.substr(0, 1);
    auto all = restore_with(again, next->snapshot, new_out, {}, {});
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(all->failed, 0u);
    EXPECT_EQ(shell(fmt::format("diff -r '{}' '{}'", t.src, new_out)).second, 0) << tag;
  }
}

TEST_F(Killed, HeldLockWritesNothing) {
  file("a", random_bytes(1000, 6));
  ASSERT_TRUE(place.count("locks") == 0);
  ASSERT_EQ(::mkdir((place.repo_path + "/locks").c_str(), 0755) == 0 || errno == EEXIST, true);
  write_file(place.repo_path + "/locks/writer", zub::Bytes{'p', 'i', 'd', ' ', '1', '\n'});
  const auto before = shell(fmt::format("cd '{}' && find . | LC_ALL=C sort", place.repo_path)).first;
  auto r = repo::backup(repo, src, "h", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::WouldBlock);
  EXPECT_EQ(r.error().message(), fmt::format("another backup is writing to this repository (pid 1), or one was "
                                             "interrupted: if none is running, delete locks/writer in {}",
                                             place.repo_path));
  EXPECT_EQ(shell(fmt::format("cd '{}' && find . | LC_ALL=C sort", place.repo_path)).first, before);
}

TEST_F(Killed, FullRepositoryFailsWithoutASnapshotAndTheNextRunClearsTmp) {
  RepoPlace small;
  const std::string mnt = small.dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=3m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  small.repo_path = mnt + "/repo";
  {
    Repo r = small.create();
    file("a", random_bytes(1000, 4));
    ASSERT_TRUE(repo::backup(r, src, "h", {}).ok());
    file("big", random_bytes(8 * 1024 * 1024, 5));
    auto full = repo::backup(r, src, "h", {});
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind(), zub::ErrorKind::StorageFull) << full.error().message();
    EXPECT_EQ(small.count("snapshots"), 1);
    ASSERT_EQ(::unlink(at("big").c_str()), 0);
    // leftovers of an interrupted write, as a kill would leave them
    write_file(small.repo_path + "/tmp/pack.123.1", zub::Bytes(1000, 1));
    auto next = repo::backup(r, src, "h", {});
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->snapshot.seq, 2u);
    EXPECT_EQ(small.count("tmp"), 0);
    auto counts = restore_with(r, next->snapshot, dst, {}, {});
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->restored, 1u);
  }
  ::umount(mnt.c_str());
}

}  // namespace
}  // namespace backup::repo
