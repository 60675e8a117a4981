// Restores from damaged repositories and partial selections: what is
// refused before anything is written, and what fails one file at a time.
#include "backup/repo/restore.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backup/repo/backup_testing.h"
#include "backup/repo/objects.h"

namespace backup::repo {
namespace {

using namespace testing;
using Restore = RunFixture;

// The location of the first chunk of `path` in snapshot `snap`.
Location first_chunk(Repo& repo, const Snapshot& snap, const std::string& path) {
  // Reads the file's first data chunk (blob type 1) from the loaded index, giving its pack and
  // offset so a test can damage or remove exactly that pack.
  const LocationMap index = repo.index().value();
  const auto entry = lookup(blob_source(repo, index), snap.tree, path).value();
  EXPECT_TRUE(entry && !entry->chunks.empty());
  return index.at(BlobKey{1, entry->chunks.at(0)});
}

std::string pack_file(const RepoPlace& place, const Id& pack) { return place.repo_path + "/" + pack_path(pack); }

struct Restored {
  zub::Result<RestoreCounts> counts;
  std::string err;
};

// Captures stderr around the fixture's restore into dst, so tests can match the "not restored"
// lines.
Restored restore_capturing(Restore& t, const Snapshot& snap, const std::vector<std::string>& files = {}) {
  ::testing::internal::CaptureStderr();
  auto counts = t.restore(snap, files);
  return {std::move(counts), ::testing::internal::GetCapturedStderr()};
}

TEST_F(Restore, FlippedByteFailsThatFileAndItsHardLinkOnly) {
  file("bad", random_bytes(4000, 1));
  file("good", random_bytes(4000, 2));
  // bad-link shares the inode of bad, so the backup records it as a hard link to bad.
  ASSERT_EQ(::link(at("bad").c_str(), at("bad-link").c_str()), 0);
  const auto r = backup();
  const Location loc = first_chunk(repo, r.snapshot, "bad");
  // Overwrites one byte 50 bytes into the chunk in place, so reading that blob fails
  // authentication.
  ASSERT_EQ(shell(fmt::format("printf '\\377' | dd of='{}' bs=1 seek={} conv=notrunc status=none",
                              pack_file(place, loc.pack), loc.offset + 50))
                .second,
            0);
  const auto out = restore_capturing(*this, r.snapshot);
  ASSERT_TRUE(out.counts.ok()) << out.counts.error().message();
  EXPECT_EQ(out.counts->restored, 1u);
  // Two failures: bad itself, and bad-link, whose target was not published. good is the one file
  // restored.
  EXPECT_EQ(out.counts->failed, 2u);
  EXPECT_NE(out.err.find(fmt::format("not restored: bad: pack {}: data blob failed authentication: modified or damaged\n",
                                     short_hex(loc.pack))),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("not restored: bad-link (the file it links to, bad, was not restored)\n"), std::string::npos)
      << out.err;
  // Only good remains, which shows that the damaged file's staging output was removed.
  EXPECT_EQ(shell(fmt::format("ls -A '{}'", dst)).first, "good\n");  // no staging file left behind
}

TEST_F(Restore, MissingPack) {
  file("f", random_bytes(1000, 3));
  const auto r = backup();
  const Location loc = first_chunk(repo, r.snapshot, "f");
  ASSERT_EQ(::unlink(pack_file(place, loc.pack).c_str()), 0);
  // the trees live in the same pack: the walk itself cannot start
  auto counts = restore(r.snapshot);
  // Because the walk of the trees fails, this is not a per-file failure: the whole restore ends
  // with NotFound.
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().kind(), zub::ErrorKind::NotFound);
  EXPECT_EQ(counts.error().message(), fmt::format("pack {} is missing", short_hex(loc.pack)));
}

TEST_F(Restore, MissingPackOfOneFileOnly) {
  file("first", random_bytes(1000, 4));
  const auto one = backup();
  const Location old_loc = first_chunk(repo, one.snapshot, "first");
  file("second", random_bytes(1000, 5));
  const auto two = backup();  // its pack holds "second" and the new trees
  ASSERT_EQ(::unlink(pack_file(place, old_loc.pack).c_str()), 0);
  const auto out = restore_capturing(*this, two.snapshot);
  ASSERT_TRUE(out.counts.ok()) << out.counts.error().message();
  // "first" lives only in the removed pack, while "second" and the trees of the second backup are
  // still readable.
  EXPECT_EQ(out.counts->restored, 1u);
  EXPECT_EQ(out.counts->failed, 1u);
  EXPECT_NE(out.err.find(fmt::format("not restored: first: pack {} is missing\n", short_hex(old_loc.pack))),
            std::string::npos)
      << out.err;
}

TEST_F(Restore, FileSelections) {
  folder("docs");
  file("docs/a.txt", random_bytes(100, 6));
  folder("docs/sub");
  file("docs/sub/b", random_bytes(100, 7));
  file("top", random_bytes(100, 8));
  ASSERT_EQ(::chmod(at("top").c_str(), 0600), 0);
  ASSERT_EQ(::link(at("top").c_str(), at("docs/hl").c_str()), 0);
  age_folders();
  const auto r = backup();
  struct Case {
    std::vector<std::string> files;
    std::string listing;  // find -printf '%P\n', sorted
  };
  const std::vector<Case> cases = {
      {{"/docs/"}, "docs\ndocs/a.txt\ndocs/hl\ndocs/sub\ndocs/sub/b\n"},
      {{"docs\\"}, "docs\ndocs/a.txt\ndocs/hl\ndocs/sub\ndocs/sub/b\n"},
      {{"docs", "docs/a.txt"}, "docs\ndocs/a.txt\ndocs/hl\ndocs/sub\ndocs/sub/b\n"},
      {{"docs/a.txt"}, "docs\ndocs/a.txt\n"},
      {{"docs/sub/b", "top"}, "docs\ndocs/sub\ndocs/sub/b\ntop\n"},
  };
  // Each case restores into its own new folder, sel0, sel1 and so on. A parent of a selected path
  // shows up as a plain folder.
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = place.dir.path() + "/sel" + std::to_string(n++);
    auto counts = restore_with(repo, r.snapshot, out, c.files, {});
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    // LC_ALL=C sort gives byte order, the same order select uses.
    EXPECT_EQ(shell(fmt::format("cd '{}' && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort", out)).first,
              c.listing)
        << c.files[0];
  }
  // the hard link without its file selected is a file of its own with the content
  const std::string out = place.dir.path() + "/hl";
  // "docs/hl" alone: its target "top" is not selected, so it becomes a regular file with top's
  // content and mtime and the 0600 mode.
  auto hl = restore_with(repo, r.snapshot, out, {"docs/hl"}, {});
  ASSERT_TRUE(hl.ok()) << hl.error().message();
  EXPECT_EQ(hl->restored, 1u);
  EXPECT_EQ(shell(fmt::format("cmp '{}' '{}/docs/hl'", at("top"), out)).second, 0);
  struct stat st;
  ASSERT_EQ(::stat((out + "/docs/hl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, kOld);
  // a selected folder created only as a parent keeps default bits and today's time
  ASSERT_EQ(::stat((out + "/docs").c_str(), &st), 0);
  // docs is not selected here, so it is not created by the folder phase and never gets its stored
  // time.
  EXPECT_GT(st.st_mtim.tv_sec, kOld);

  struct Bad {
    std::string file;
    zub::ErrorKind kind;
    std::string message;
  };
  // "top/below" is not found because top is a file; "/" normalises to an empty path, which is
  // refused as unsafe.
  const std::vector<Bad> bad = {
      {"nope", zub::ErrorKind::NotFound, "'nope' is not in snapshot #1"},
      {"../x", zub::ErrorKind::InvalidData, "unsafe path in archive: ../x"},
      {"/", zub::ErrorKind::InvalidData, "unsafe path in archive: "},
      {"top/below", zub::ErrorKind::NotFound, "'top/below' is not in snapshot #1"},
  };
  for (const auto& b : bad) {
    const std::string where = place.dir.path() + "/bad";
    auto counts = restore_with(repo, r.snapshot, where, {b.file}, {});
    ASSERT_FALSE(counts.ok()) << b.file;
    EXPECT_EQ(counts.error().kind(), b.kind) << b.file;
    EXPECT_EQ(counts.error().message(), b.message);
    // Each refusal comes from select, before the preflight, so the destination folder is never
    // created.
    EXPECT_EQ(::access(where.c_str(), F_OK), -1) << "nothing written for " << b.file;
  }
}

TEST_F(Restore, SymlinkCasesAndReadOnlyFolders) {
  folder("a");
  // From a/, "../../x" climbs past the output root, "../x" stops at the root and stays inside, and
  // "/etc" is absolute.
  ASSERT_EQ(::symlink("../../x", at("a/far").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", at("a/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../x", at("a/near").c_str()), 0);
  folder("ro");
  file("ro/f", random_bytes(10, 9));
  ASSERT_EQ(::chmod(at("ro").c_str(), 0555), 0);
  age_folders();
  const auto r = backup();
  const auto out = restore_capturing(*this, r.snapshot);
  ASSERT_TRUE(out.counts.ok()) << out.counts.error().message();
  // Links that lead outside are reported but are not failures.
  EXPECT_EQ(out.counts->failed, 0u);
  EXPECT_NE(out.err.find("not restored: a/far -> ../../x points outside the output folder\n"), std::string::npos);
  EXPECT_NE(out.err.find("not restored: a/abs -> /etc points outside the output folder\n"), std::string::npos);
  EXPECT_EQ(shell(fmt::format("readlink '{}/a/near'", dst)).first, "../x\n");
  struct stat st;
  // ro becomes 0555 only in the last phase, after ro/f was written into it; its old time survives
  // because it is set after the file.
  ASSERT_EQ(::stat((dst + "/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(st.st_mtim.tv_sec, kOld);
}

// An existing folder keeps its own mode and a time that is not the stored one, and the file is
// still restored into it.
TEST_F(Restore, ExistingFolderIsUsedAsItIs) {
  folder("d");
  file("d/f", random_bytes(10, 10));
  age_folders();
  const auto r = backup();
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dst + "/d").c_str(), 0700), 0);
  auto counts = restore(r.snapshot);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dst + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(st.st_mtim.tv_sec, kOld);
  EXPECT_EQ(::access((dst + "/d/f").c_str(), F_OK), 0);
}

TEST_F(Restore, DestinationTooSmallIsRefusedBeforeWriting) {
  file("big", random_bytes(3 * 1024 * 1024, 11));
  const auto r = backup();
  const std::string small = place.dir.path() + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  // Mounting needs privilege, so the test skips where that fails. A 1 MiB tmpfs cannot hold the 3
  // MiB file, so the preflight refuses with StorageFull.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto counts = restore_with(repo, r.snapshot, small + "/out", {}, {});
  // Listed before unmounting, since afterwards the path shows the folder under the mount.
  const auto listing = shell(fmt::format("ls -A '{}'", small)).first;
  ::umount(small.c_str());
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().kind(), zub::ErrorKind::StorageFull) << counts.error().message();
  // Nothing was written, not even the out folder.
  EXPECT_EQ(listing, "");
}

}  // namespace
}  // namespace backup::repo
