// The restore drill on repositories written by real backup runs, with trees
// forged where the recorded sizes must disagree with the data.
#include "backup/repo/drill.h"

#include <gtest/gtest.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/hash.h"
#include "backup/repo/backup_testing.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/pack_writer.h"

namespace backup::repo {
namespace {

using testing::random_bytes;

TEST(SampleOrder, SameSeedSameOrderAndKeysFromSeedAndPath) {
  std::vector<std::string> paths;
  // Forty distinct paths give the sort enough keys to differ between seeds.
  for (int i = 0; i < 40; ++i) paths.push_back(fmt::format("dir/file{}", i));
  const auto a = drill::sample_order(paths, 7);
  EXPECT_EQ(a, drill::sample_order(paths, 7));
  // The seed enters the key, so another seed is expected to reorder the paths.
  EXPECT_NE(a, drill::sample_order(paths, 8));
  // the first file is the one whose BLAKE3(seed LE, path) is smallest
  std::size_t best = 0;
  zub::blake3::Digest best_key{};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    zub::Bytes in;
    zub::put_le<std::uint64_t>(in, 7);
    in.insert(in.end(), paths[i].begin(), paths[i].end());
    const auto k = zub::blake3::hash(in);
    // Recomputes each key independently of sample_order and keeps the smallest; i == 0 seeds
    // best_key.
    if (i == 0 || k < best_key) best = i, best_key = k;
  }
  EXPECT_EQ(a.front(), best);
}

// Seq, time, mode word, files and bytes are joined by single spaces.
TEST(DrillRecord, LineReadsBack) {
  const drill::LastDrill d{12, 1700000000, true, 3, 4096};
  EXPECT_EQ(drill::encode_last_drill(d), "12 1700000000 full 3 4096\n");
  EXPECT_EQ(drill::decode_last_drill(drill::encode_last_drill(d)), d);
  // An all-zero sample record must round-trip too, with "sample" as the mode word.
  const drill::LastDrill s{1, 0, false, 0, 0};
  EXPECT_EQ(drill::decode_last_drill(drill::encode_last_drill(s)), s);
}

struct Drill : testing::RunFixture {
  // A snapshot whose only file is `name` of the first snapshot, with its
  // recorded size changed by `delta` (and a stream that is lost, if asked).
  Snapshot forged(const Snapshot& from, std::int64_t delta) {
    const auto index = repo.index().value();
    const BlobSource src{repo.storage(), index, repo.keys().data, repo.keys().id};
    auto entries = read_tree(src, from.tree).value();
    for (auto& e : entries)
      if (e.kind == 0) e.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.size) + delta);
    const zub::Bytes tree = encode_tree(entries);
    // The tree id is the keyed digest under the id subkey, the same naming as a real tree blob.
    const Id tree_id = crypto::keyed_digest(repo.keys().id, tree);
    BackupStats stats;
    PackWriter writer(repo);
    EXPECT_TRUE(writer.add(crypto::kTreeBlob, tree_id, tree, stats).ok());
    const auto written = std::move(writer).finish(stats).value();
    // The index segment is stored so that repo.index() locates the new tree blob in its pack.
    testing::store_packed(repo, crypto::kIndexSegment, "index/", encode_index_segment(written));
    Snapshot s = from;
    s.seq = from.seq + 1;
    s.tree = tree_id;
    // With no parent, the forged snapshot stands alone at seq + 1.
    s.parent.reset();
    s.id = testing::store_snapshot(repo, s);
    return s;
  }
};

TEST_F(Drill, ContentOfAnotherSizeFailsAndNothingIsWritten) {
  file("f", random_bytes(5000, 1));
  file("g", random_bytes(10, 2));
  const auto snap = backup().snapshot;
  const auto clean = drill_snapshot(repo, snap, drill::Full{}).value();
  EXPECT_EQ(clean.files_read, 2u);
  // 5000 + 10 bytes: both files' content.
  EXPECT_EQ(clean.bytes, 5010u);
  const auto record = repo.last_drill();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->full);
  ASSERT_TRUE(repo.verified());
  EXPECT_EQ(repo.verified()->first, snap.seq);

  const auto bad = forged(snap, 1);
  // A count of 5 exceeds the 2 files, so the sample reads both.
  const auto r = drill_snapshot(repo, bad, drill::Sample{5, 9}).value();
  EXPECT_EQ(r.files_total, 2u);
  EXPECT_EQ(r.files_read, 0u);
  EXPECT_EQ(r.bytes, 0u);
  ASSERT_EQ(r.problems.size(), 2u);
  for (const auto& p : r.problems) EXPECT_TRUE(p.ends_with(": its content does not match the recorded digest")) << p;
  // A drill with problems leaves the earlier record unchanged.
  EXPECT_EQ(repo.last_drill(), record);  // nothing written
  const auto full = drill_snapshot(repo, bad, drill::Full{}).value();
  EXPECT_EQ(full.problems.size(), 2u);
  // The failed full drill of the newer seq leaves the verified mark on the first snapshot.
  EXPECT_EQ(repo.verified()->first, snap.seq);
}

TEST_F(Drill, SampleTakesTheFirstFilesByKey) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back(fmt::format("f{}", i));
    // File i holds 100 + i bytes, so an index in `order` gives that file's size.
    file(names.back(), random_bytes(100 + i, i));
  }
  const auto snap = backup().snapshot;
  const auto order = drill::sample_order(names, 77);
  const auto r = drill_snapshot(repo, snap, drill::Sample{2, 77}).value();
  EXPECT_EQ(r.files_read, 2u);
  // The sample's two files are order[0] and order[1] of the names, sized 100 + index each.
  EXPECT_EQ(r.bytes, 100u + order[0] + 100u + order[1]);
  EXPECT_FALSE(r.full);
  EXPECT_FALSE(repo.verified());  // a sample never records the verified snapshot
}

}  // namespace
}  // namespace backup::repo
