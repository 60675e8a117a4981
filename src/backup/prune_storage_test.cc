// Prune over storages that misbehave on purpose: a new pack damaged on its
// way in, and a listing that cannot tell an object's time.
#include "backup/forget_testing.h"
#include "backup/crypto/envelope.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/prune.h"
#include "backup/repo/repo_testing.h"
#include "backup/storage/local_storage.h"
#include "backup/storage/testing.h"

namespace backup::testing {
namespace {

// Flips one byte of every pack stored through it.
class FlippingStorage : public storage::testing::ForwardingStorage {
 public:
  explicit FlippingStorage(std::unique_ptr<storage::Storage> inner)
      : ForwardingStorage(*inner), owned_(std::move(inner)) {}
  zub::Result<void> put(const std::string& n, zub::ByteView d) override {
    if (!n.starts_with("packs/")) return inner_.put(n, d);
    zub::Bytes flipped(d.begin(), d.end());
    flipped[flipped.size() / 2] ^= 0x01;
    return inner_.put(n, flipped);
  }

 private:
  std::unique_ptr<storage::Storage> owned_;
};

// Lists packs without their times, as an S3 listing with an unreadable date.
class TimelessStorage : public storage::testing::ForwardingStorage {
 public:
  explicit TimelessStorage(std::unique_ptr<storage::Storage> inner)
      : ForwardingStorage(*inner), owned_(std::move(inner)) {}
  zub::Result<std::vector<storage::ObjectInfo>> list(const std::string& p) override {
    auto listed = ZUB_TRY(inner_.list(p));
    for (auto& o : listed)
      if (o.name.starts_with("packs/")) o.modified = 0, o.is_modified_known = false;
    return listed;
  }

 private:
  std::unique_ptr<storage::Storage> owned_;
};

struct PruneStorageTest : ForgetTest {
  std::vector<std::string> files_under(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/" + folder))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  repo::Repo open_on(std::unique_ptr<storage::Storage> s) {
    ::setenv("ZUB_STATE_DIR", (dir / "state-of-the-test").c_str(), 1);
    return repo::Repo::open_on(std::move(s), crypto::Unlock::with_password(zub::as_bytes(PASSWORD))).value();
  }
};

TEST_F(PruneStorageTest, ANewPackThatFailsVerificationDeletesNothing) {
  backup(200, true), backup(200, true), backup(200, true);
  ASSERT_EQ(z({"forget", repo, "1", "2"}).status, 0);
  age_everything();
  const auto packs = files_under("packs"), segments = files_under("index");
  auto r = open_on(std::make_unique<FlippingStorage>(std::make_unique<storage::LocalStorage>(repo)));
  const auto pruned = repo::prune_at(r, {.grace = 0, .max_waste = 0, .dry_run = false});
  ASSERT_FALSE(pruned.ok());
  EXPECT_TRUE(pruned.error().message().starts_with("prune stopped before deleting anything: pack "))
      << pruned.error().message();
  // every old object stays, and what the run wrote is taken back
  EXPECT_EQ(files_under("packs"), packs);
  EXPECT_EQ(files_under("index"), segments);
  EXPECT_FALSE(std::filesystem::exists(repo + "/locks/writer"));
  expect_sound();
}

TEST_F(PruneStorageTest, AnObjectOfUnknownTimeIsYoung) {
  backup(200, true), backup(200, true), backup(200, true);
  ASSERT_EQ(z({"forget", repo, "1", "2"}).status, 0);
  age_everything();
  const auto packs = files_under("packs");
  auto r = open_on(std::make_unique<TimelessStorage>(std::make_unique<storage::LocalStorage>(repo)));
  const auto pruned = repo::prune_at(r, {.grace = 0, .max_waste = 0, .dry_run = false});
  ASSERT_TRUE(pruned.ok()) << pruned.error().display();
  EXPECT_EQ(pruned.value().packs_young, 3u);
  EXPECT_EQ(pruned.value().packs_deleted + pruned.value().packs_rewritten, 0u);
  EXPECT_EQ(files_under("packs"), packs);
  expect_sound();
}

TEST(PruneRules, AgeAndWaste) {
  using repo::prune::is_old;
  EXPECT_TRUE(is_old(1000, true, 1000, 0));     // grace 0: now itself is old
  EXPECT_FALSE(is_old(1001, true, 1000, 0));    // the future is young
  EXPECT_TRUE(is_old(400, true, 1000, 600));    // equal to the cut-off is old
  EXPECT_FALSE(is_old(401, true, 1000, 600));
  EXPECT_FALSE(is_old(-5, true, 1000, 1000));   // grace reaching 1970: nothing is old
  EXPECT_FALSE(is_old(-5, true, 1000, 5124095576030432ull * 3600));  // would wrap to a future cut-off
  EXPECT_FALSE(is_old(0, false, 1000, 10));     // unknown time
  using repo::prune::is_wasteful;
  using repo::prune::PackInfo;
  EXPECT_FALSE(is_wasteful(PackInfo{{}, 100, 95}, 5));  // exactly at the threshold stays
  EXPECT_TRUE(is_wasteful(PackInfo{{}, 100, 94}, 5));
  EXPECT_FALSE(is_wasteful(PackInfo{{}, 100, 0}, 100));
  EXPECT_TRUE(is_wasteful(PackInfo{{}, 100, 99}, 0));
  EXPECT_FALSE(is_wasteful(PackInfo{{}, 100, 200}, 0));  // more used than listed: no waste
  // sizes whose products pass 2^64 still compare right
  EXPECT_FALSE(is_wasteful(PackInfo{{}, ~0ull, ~0ull - (~0ull / 100) * 5 + 1}, 5));
  EXPECT_TRUE(is_wasteful(PackInfo{{}, ~0ull, ~0ull / 2}, 5));
}

// The trees are indexed but a chunk is not: prune stops before writing.
TEST_F(PruneStorageTest, AUsedBlobNoIndexListsStopsBeforeAnyChange) {
  backup(200, true), backup(200, true);
  age_everything();
  auto r = open_on(std::make_unique<storage::LocalStorage>(repo));
  std::vector<repo::IndexEntry> trees;
  for (const auto& e : std::filesystem::directory_iterator(repo + "/index")) {
    const auto sealed = r.storage().get("index/" + e.path().filename().string()).value();
    const auto record = r.open_packed(crypto::kIndexSegment, r.id(), sealed).value();
    ASSERT_TRUE(repo::for_each_index_entry(record, [&](const repo::IndexEntry& x) {
                  if (x.location.kind == crypto::kTreeBlob) trees.push_back(x);
                }).ok());
    std::filesystem::remove(e.path());
  }
  repo::testing::store_packed(r, crypto::kIndexSegment, "index/", repo::encode_index_segment(trees));
  age_everything();
  const auto before = run_program({"/usr/bin/find", repo, "-type", "f"});
  const auto pruned = repo::prune_at(r, {.grace = 0, .max_waste = 0, .dry_run = false});
  ASSERT_FALSE(pruned.ok());
  EXPECT_EQ(pruned.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_TRUE(std::regex_match(pruned.error().message(),
                               std::regex("prune stopped before changing anything: snapshot #[12] needs blob [0-9a-f]{12} "
                                          "that no index lists; run `zub backup check`")))
      << pruned.error().message();
  EXPECT_EQ(run_program({"/usr/bin/find", repo, "-type", "f"}).out, before.out);
}

}  // namespace
}  // namespace backup::testing
