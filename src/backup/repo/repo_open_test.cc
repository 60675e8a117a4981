/*
 * Tests creating and opening repositories over an in-memory storage: opening by password and by
 * recovery key, refusing occupied places and a racing second creation, taking a creation back when
 * its local state cannot be written, MAC and key-check failures, and the state, verified and drill
 * records in the state folder. Place keeps the storage alive so several Repos can be opened on it
 * through fresh forwarding views. The fixture points ZUB_STATE_DIR at a temporary folder, while
 * the standalone tests set their own environment.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "backup/crypto/random.h"
#include "backup/repo/repo.h"
#include "backup/repo/repo_testing.h"
#include "backup/storage/testing.h"

namespace backup::repo {
namespace {

using storage::testing::ForwardingStorage;
using storage::testing::MemoryStorage;
using storage::testing::TempDir;
using testing::Environment;
using testing::FAST_KDF;

constexpr std::string_view PASSWORD = "correct horse";

// A storage that outlives the Repo that owns a forwarding view of it.
struct Place {
  // The storage itself; each Repo owns only a forwarding view, so what one Repo writes is seen by
  // the next one opened on the same Place.
  MemoryStorage memory;
  std::unique_ptr<storage::Storage> view() { return std::make_unique<ForwardingStorage>(memory); }
};

struct Fixture : ::testing::Test {
  TempDir state;
  Environment env{{{"ZUB_STATE_DIR", state.path()}}};
  zub::platform::ScopedPlatform scoped{env};
  Place place;

  Created create() {
    auto created = Repo::init_on(place.view(), zub::as_bytes(PASSWORD), FAST_KDF);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message());
    return std::move(created).value();
  }
  // Each call opens a fresh view, so it sees the bytes stored now, including tampered ones.
  zub::Result<Repo> open_with(std::string_view password) {
    return Repo::open_on(place.view(), crypto::Unlock::with_password(zub::as_bytes(password)));
  }
};

using RepoCreate = Fixture;

TEST_F(RepoCreate, NewRepositoryOpensWithPasswordAndRecoveryKey) {
  auto created = create();
  const auto config = place.memory.get("config");
  ASSERT_TRUE(config.ok());
  // The size is pinned, so any change to the config encoding shows up here.
  EXPECT_EQ(config.value().size(), 294u);
  // Creation itself already recorded seq 0 and the key check.
  const auto state = created.repo.remembered();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->seq, 0u);
  EXPECT_EQ(state->key_check, crypto::key_check(created.repo.keys()));

  auto by_password = open_with(PASSWORD);
  ASSERT_TRUE(by_password.ok());
  auto by_key = Repo::open_on(place.view(), crypto::Unlock::with_recovery(created.recovery_key));
  ASSERT_TRUE(by_key.ok());
  // Both secrets unwrap the same master, so the derived data subkeys are equal.
  EXPECT_TRUE(by_password.value().keys().data.equals(by_key.value().keys().data));
  EXPECT_EQ(by_password.value().id(), created.repo.id());
  EXPECT_EQ(by_password.value().config().pack_target, 16u * 1024 * 1024);

  // A changed case, a trailing newline, an empty and a shortened password all give the same
  // PermissionDenied message, which does not say which secret was wrong.
  for (const std::string wrong : {"correct horsE", "correct horse\n", "", "correct hors"}) {
    auto r = open_with(wrong);
    ASSERT_FALSE(r.ok()) << wrong;
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().message(), "wrong password or recovery key (or not the key for this repository)");
  }
}

TEST_F(RepoCreate, RefusesAPlaceThatIsNotEmpty) {
  // Any object at all, even an unrelated one, makes the place occupied; "memory" is how this
  // storage describes itself.
  ASSERT_TRUE(place.memory.put("notes.txt", zub::Bytes{1}).ok());
  auto r = Repo::init_on(place.view(), zub::as_bytes(PASSWORD), FAST_KDF);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::AlreadyExists);
  EXPECT_EQ(r.error().message(), "memory is not empty; a repository needs a new or empty place");
}

// Both creations saw an empty place; the config is written create-only, so
// the later one fails and the first one's config stays.
TEST_F(RepoCreate, TheSecondOfTwoRacingCreationsFails) {
  // Always lists nothing, so the second init_on passes the emptiness check and only the
  // create-only put can stop it.
  struct BlindListing : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    zub::Result<std::vector<storage::ObjectInfo>> list(const std::string&) override {
      return std::vector<storage::ObjectInfo>{};
    }
  };
  auto first = create();
  const auto config = place.memory.get("config").value();
  auto second = Repo::init_on(std::make_unique<BlindListing>(place.memory), zub::as_bytes("another password"), FAST_KDF);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "memory is not empty; a repository needs a new or empty place");
  // The first config stays byte for byte and still opens with the first password.
  EXPECT_EQ(place.memory.get("config").value(), config);
  EXPECT_TRUE(open_with(PASSWORD).ok());
}

TEST(RepoCreateState, AFailedStateWriteTakesTheConfigBack) {
  const TempDir dir;
  // After a folder is made and removed at that path, a plain file is created there, so a state
  // folder below it cannot exist.
  ASSERT_TRUE(zub::platform::current().mkdir(dir.path() + "/file", 0700).ok());
  ASSERT_TRUE(zub::platform::current().rmdir(dir.path() + "/file").ok());
  {
    auto f = zub::platform::File::open(dir.path() + "/file", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(f.ok());
  }
  Environment env({{"ZUB_STATE_DIR", dir.path() + "/file/state"}});
  const zub::platform::ScopedPlatform scoped(env);
  Place place;
  auto r = Repo::init_on(place.view(), zub::as_bytes(PASSWORD), FAST_KDF);
  ASSERT_FALSE(r.ok());
  // The state write fails with ENOTDIR, and the config is removed again, leaving the storage
  // empty.
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
  EXPECT_TRUE(place.memory.list("").value().empty());

  // remove always fails with EACCES, so the config stays and the message joins both errors.
  struct NoRemove : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    zub::Result<void> remove(const std::string&) override { return zub::Error::from_errno(EACCES); }
  };
  auto stuck = Repo::init_on(std::make_unique<NoRemove>(place.memory), zub::as_bytes(PASSWORD), FAST_KDF);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().message(),
            "Not a directory (os error 20); memory now holds a repository whose recovery key was never shown and "
            "must be emptied by hand (removing its config failed: Permission denied (os error 13))");
}

// An empty environment gives no state folder: creation and opening succeed and nothing is
// recorded.
TEST(RepoCreateState, WithoutStateFolderNothingIsRecorded) {
  Environment env({});
  const zub::platform::ScopedPlatform scoped(env);
  Place place;
  auto created = Repo::init_on(place.view(), zub::as_bytes(PASSWORD), FAST_KDF);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value().repo.state_path(), std::nullopt);
  EXPECT_EQ(created.value().repo.remembered(), std::nullopt);
  EXPECT_TRUE(Repo::open_on(place.view(), crypto::Unlock::with_password(zub::as_bytes(PASSWORD))).ok());
}

using RepoOpen = Fixture;

TEST_F(RepoOpen, MissingConfigNamesTheLocation) {
  auto r = open_with(PASSWORD);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(), "memory is not an ZUB backup repository (no config)");
}

TEST_F(RepoOpen, AChangedSizeFailsTheMacAfterThePassword) {
  create();
  auto bytes = place.memory.get("config").value();
  bytes[50] ^= 0x01;  // the pack target, still within its bounds
  ASSERT_TRUE(place.memory.put("config", bytes).ok());
  auto r = open_with(PASSWORD);
  ASSERT_FALSE(r.ok());
  // The pack target is still within bounds, so decoding and unwrapping succeed and only the MAC
  // catches the change, as InvalidData rather than PermissionDenied.
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "repository config failed authentication: modified or damaged");
}

TEST_F(RepoOpen, AnExchangedKeyIsRefusedWhereItWasRecorded) {
  auto created = create();
  const auto state_path = *created.repo.state_path();
  const auto state_before = read_state_file(state_path);
  // another repository with the same id and another master key
  const crypto::Key32 master = crypto::random_key().value();
  const crypto::Keys keys = crypto::Keys::derive(master);
  Config other = created.repo.config();
  other.slots = {crypto::Slot::password(master, zub::as_bytes(PASSWORD), FAST_KDF).value()};
  ASSERT_TRUE(place.memory.put("config", other.encode(keys)).ok());

  auto r = open_with(PASSWORD);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().message(),
            "this repository's key is not the one this computer used before: its config may have been replaced. "
            "Nothing was written. If the key was changed on purpose, remove the saved state file (see ZUB_STATE_DIR "
            "in the docs)");
  // The refused open left the state file untouched.
  EXPECT_EQ(read_state_file(state_path), state_before);

  // a computer without the record opens it
  Environment elsewhere({});
  const zub::platform::ScopedPlatform scoped2(elsewhere);
  EXPECT_TRUE(open_with(PASSWORD).ok());
}

TEST_F(RepoOpen, StateFilesOfAnotherLengthAreIgnoredAndRewritten) {
  auto created = create();
  const auto path = *created.repo.state_path();
  // Records of 39 and 41 bytes count as absent; remember then writes a fresh 40-byte record.
  for (std::size_t n : {39, 41}) {
    ASSERT_TRUE(write_state_file(path, zub::Bytes(n, 0xee)).ok());
    auto opened = open_with(PASSWORD);
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_EQ(opened.value().remembered(), std::nullopt);
    ASSERT_TRUE(opened.value().remember(3).ok());
    EXPECT_EQ(read_state_file(path)->size(), 40u);
    EXPECT_EQ(opened.value().remembered()->seq, 3u);
  }
  // remember keeps the maximum: 9 then 5 leaves 9, and 12 raises it to 12.
  ASSERT_TRUE(created.repo.remember(9).ok());
  ASSERT_TRUE(created.repo.remember(5).ok());
  EXPECT_EQ(created.repo.remembered()->seq, 9u);
  ASSERT_TRUE(created.repo.remember(12).ok());
  EXPECT_EQ(created.repo.remembered()->seq, 12u);
}

TEST_F(RepoOpen, VerifiedAndDrillRecordsBesideTheStateFile) {
  auto created = create();
  auto& repo = created.repo;
  EXPECT_EQ(repo.verified(), std::nullopt);
  EXPECT_EQ(repo.last_drill(), std::nullopt);
  const std::string hex_id = hex(repo.id());
  EXPECT_EQ(repo.state_file(), state.path() + "/drill-" + hex_id);
  // The verified record is a little-endian u64 seq followed by an i64 time, in a file named
  // "verified-" plus the hex id.
  zub::Bytes v;
  zub::put_le<std::uint64_t>(v, 4);
  zub::put_le<std::int64_t>(v, 1700000000);
  ASSERT_TRUE(write_state_file(state.path() + "/verified-" + hex_id, v).ok());
  EXPECT_EQ(repo.verified(), (std::pair<std::uint64_t, std::int64_t>{4, 1700000000}));
  // The drill file is one text line; "full" reads back as true in the LastDrill record.
  ASSERT_TRUE(write_state_file(*repo.state_file(), zub::as_bytes("3 1700000001 full 10 2048\n")).ok());
  EXPECT_EQ(repo.last_drill(), (drill::LastDrill{3, 1700000001, true, 10, 2048}));
}

}  // namespace
}  // namespace backup::repo
