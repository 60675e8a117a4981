// Snapshot listing and index loading on an opened repository.
#include <gtest/gtest.h>

#include "backup/crypto/envelope.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/repo.h"
#include "backup/repo/repo_testing.h"
#include "backup/storage/testing.h"

namespace backup::repo {
namespace {

using storage::testing::ForwardingStorage;
using storage::testing::MemoryStorage;
using storage::testing::TempDir;
using testing::Environment;

// Each test gets its own state folder through ZUB_STATE_DIR and a fresh repository; it writes
// through a ForwardingStorage, so the test can read and tamper with `memory` directly.
struct RepoList : ::testing::Test {
  TempDir state;
  Environment env{{{"ZUB_STATE_DIR", state.path()}}};
  zub::platform::ScopedPlatform scoped{env};
  MemoryStorage memory;
  Repo repo = std::move(Repo::init_on(std::make_unique<ForwardingStorage>(memory), zub::as_bytes("password"),
                                      testing::FAST_KDF)
                            .value()
                            .repo);

  // Time is 1700000000 + seq, so seq 2 has time 1700000002; the returned id is the name of the
  // stored object.
  Id add_snapshot(std::uint64_t seq, const std::string& host) {
    Snapshot s;
    s.seq = seq;
    s.time = 1700000000 + static_cast<std::int64_t>(seq);
    s.host = host;
    s.source = "/src";
    return testing::store_snapshot(repo, s);
  }
};

TEST_F(RepoList, SortsBySeqAndReportsUnreadableObjects) {
  add_snapshot(3, "c");
  add_snapshot(1, "a");
  add_snapshot(2, "b");
  // Flipping one bit of the stored object leaves it listed but unreadable.
  const Id damaged = add_snapshot(4, "d");
  auto bytes = memory.get("snapshots/" + hex(damaged)).value();
  bytes[30] ^= 1;
  ASSERT_TRUE(memory.put("snapshots/" + hex(damaged), bytes).ok());
  // sealed under another repository id: fails authentication
  const auto foreign = repo.seal_packed(crypto::kSnapshot, Id{}, Snapshot{}.encode()).value();
  // Named by its hash like a proper object, so only opening can reject it.
  const Id foreign_id = zub::blake3::hash(foreign);
  ASSERT_TRUE(memory.put("snapshots/" + hex(foreign_id), foreign).ok());

  // The listing itself succeeds; snapshots stored as 3, 1, 2 come back sorted a, b, c, and the two
  // bad objects become problems.
  auto listing = repo.readable_snapshots();
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing.value().snapshots.size(), 3u);
  EXPECT_EQ(listing.value().snapshots[0].host, "a");
  EXPECT_EQ(listing.value().snapshots[2].host, "c");
  EXPECT_EQ(listing.value().snapshots[1].time, 1700000002);
  // in any order: the damaged snapshot's id is random, and so is where it sorts
  auto problems = listing.value().problems;
  std::vector<std::string> expected{"snapshot " + short_hex(damaged) + " is damaged or was modified",
                                    "snapshot failed authentication: modified or damaged"};
  std::sort(problems.begin(), problems.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(problems, expected);

  // The strict list fails with InvalidData and appends the check hint to the first problem.
  auto strict = repo.snapshots();
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_TRUE(strict.error().message().ends_with("; run `zub backup check` for details"));

  ::testing::internal::CaptureStderr();
  // "latest" is seq 3, since seq 4 is the damaged one; each of the two problems is printed first
  // as one warning line.
  auto latest = repo.find_snapshot("latest");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest.value().seq, 3u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_NE(err.find("warning: snapshot " + short_hex(damaged) + " is damaged or was modified\n"), std::string::npos);
}

TEST_F(RepoList, WarnsOfARollback) {
  add_snapshot(1, "a");
  add_snapshot(2, "b");
  add_snapshot(3, "c");
  // Remembering seq 5 while the newest stored seq is 3 looks like a rollback.
  ASSERT_TRUE(repo.remember(5).ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(repo.readable_snapshots().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: the newest snapshot is #3 but this computer has seen #5: the repository may have been rolled "
            "back\n");
  // Rewriting the record with seq 3 and the same key check makes the newest seq match, so no
  // warning is printed.
  ASSERT_TRUE(write_state_file(*repo.state_path(),
                               encode_remembered(Remembered{crypto::key_check(repo.keys()), 3}))
                  .ok());
  ::testing::internal::CaptureStderr();
  auto strict = repo.snapshots();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(strict.ok());
  EXPECT_EQ(strict.value().size(), 3u);
}

// An empty repository lists nothing and warns of nothing, "latest" names no snapshot, and the
// index is empty.
TEST_F(RepoList, EmptyRepository) {
  ::testing::internal::CaptureStderr();
  auto listing = repo.readable_snapshots();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing.value().snapshots.empty());
  EXPECT_TRUE(listing.value().problems.empty());
  EXPECT_EQ(repo.find_snapshot("latest").error().message(), "no snapshot 'latest'");
  auto index = repo.index();
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index.value().empty());
}

TEST_F(RepoList, IndexPrefersLocationsWhosePackExists) {
  Id blob{};
  blob.fill(0x11);
  Id p1{}, p2{};
  p1.fill(0x01);
  p2.fill(0x02);
  // Only p1 exists as a pack object, so locations in p1 win over those in p2.
  ASSERT_TRUE(memory.put(pack_path(p1), zub::Bytes{}).ok());
  const Location in_p1{p1, 0, 50, 1}, in_p2{p2, 7, 50, 1};
  // the empty folder's tree and the four-byte file of zeros: one id, two blobs
  Id zeros_id{};
  zeros_id.fill(0x33);
  // zeros_id appears with two different last Location fields, giving two map keys; with blob that
  // makes three entries.
  testing::store_packed(repo, crypto::kIndexSegment, "index/",
                        encode_index_segment(std::vector<IndexEntry>{{blob, in_p1}, {zeros_id, {p1, 50, 46, 1}}}));
  testing::store_packed(repo, crypto::kIndexSegment, "index/",
                        encode_index_segment(std::vector<IndexEntry>{{blob, in_p2}, {zeros_id, {p1, 96, 46, 2}}}));
  auto index = repo.index();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index.value().size(), 3u);
  // blob is in both segments, but p2 is not among the packs, so in_p1 is kept.
  EXPECT_EQ(index.value().at(BlobKey{1, blob}), in_p1);
  EXPECT_EQ(index.value().at(BlobKey{1, zeros_id}).offset, 50u);
  EXPECT_EQ(index.value().at(BlobKey{2, zeros_id}).offset, 96u);
  // with no packs listed, the location merged last wins: one of the two
  auto loose = repo.load_index({});
  ASSERT_TRUE(loose.ok());
  const auto held = loose.value().at(BlobKey{1, blob});
  EXPECT_TRUE(held == in_p1 || held == in_p2);
}

TEST_F(RepoList, ABadSegmentEndsTheLoad) {
  // Three bytes are too short for a segment and decode as truncated.
  testing::store_packed(repo, crypto::kIndexSegment, "index/", zub::Bytes{2, 0, 0});
  auto r = repo.index();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "archive metadata is truncated");
  // a segment sealed as a snapshot does not open as one
  const auto wrong_kind = repo.seal_packed(crypto::kSnapshot, repo.id(), zub::Bytes(4, 0)).value();
  // The truncated segment is removed so the wrong-kind segment is the only one loaded.
  ASSERT_TRUE(memory.remove(memory.list("index/").value().at(0).name).ok());
  ASSERT_TRUE(memory.put("index/" + hex(zub::blake3::hash(wrong_kind)), wrong_kind).ok());
  auto r2 = repo.index();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "index segment failed authentication: modified or damaged");
}

}  // namespace
}  // namespace backup::repo
