/*
 * Tests the per-repository state files: finding the state folder from the environment, decoding
 * the two fixed-length binary records, parsing the drill line, and checking that write_state_file
 * replaces a file whole or leaves it as it was. Environment variables and fsync are swapped in
 * through ScopedPlatform, so each case sees only the variables and failures it sets up.
 */
#include "backup/repo/local_state.h"

#include <gtest/gtest.h>

#include "backup/repo/repo_testing.h"
#include "backup/storage/testing.h"
#include "util/platform.h"

namespace backup::repo {
namespace {

using storage::testing::TempDir;

using testing::Environment;

// Each case installs only the listed variables. A trailing slash in ZUB_STATE_DIR is not doubled.
// An empty ZUB_STATE_DIR gives the bare file name even with HOME set. With neither variable set
// there is no folder at all.
TEST(StatePath, FromTheEnvironment) {
  Id id{};
  id.fill(0xab);
  const std::string name = "backup-" + hex(id);
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<std::string> path;
  } cases[] = {
      {{{"ZUB_STATE_DIR", "/s"}, {"HOME", "/h"}}, "/s/" + name},
      {{{"ZUB_STATE_DIR", "/s/"}}, "/s/" + name},
      {{{"ZUB_STATE_DIR", ""}, {"HOME", "/h"}}, name},
      {{{"HOME", "/h"}}, "/h/.local/state/zub/" + name},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env(c.vars);
    const zub::platform::ScopedPlatform scoped(env);
    const auto dir = state_dir();
    ASSERT_EQ(dir.has_value(), c.path.has_value());
    if (dir) EXPECT_EQ(state_file_path(*dir, "backup", id), *c.path);
  }
}

// The sequence number follows the 32 key-check bytes in little-endian order, so 0x0102030405060708
// puts its lowest byte 0x08 at index 32. A remembered record of 39 or 41 bytes is rejected, and so
// is a verified record of 15 or 17 bytes.
TEST(StateRecords, LengthsOtherThanTheirOwnCountAsAbsent) {
  Remembered r;
  r.key_check.fill(3);
  r.seq = 0x0102030405060708;
  const auto bytes = encode_remembered(r);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes[32], 0x08);
  const auto back = decode_remembered(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, r.seq);
  EXPECT_EQ(back->key_check, r.key_check);
  EXPECT_FALSE(decode_remembered(zub::ByteView(bytes.data(), 39)));
  zub::Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_remembered(longer));

  zub::Bytes verified;
  zub::put_le<std::uint64_t>(verified, 5);
  zub::put_le<std::int64_t>(verified, -7);
  EXPECT_EQ(decode_verified(verified), (std::pair<std::uint64_t, std::int64_t>{5, -7}));
  EXPECT_FALSE(decode_verified(zub::ByteView(verified.data(), 15)));
  verified.push_back(0);
  EXPECT_FALSE(decode_verified(verified));
}

TEST(StateRecords, LastDrillLines) {
  using drill::LastDrill;
  // Any word other than full counts as a sample. A leading plus and white space of any kind around
  // the words are accepted. The values just past the u64 and i64 ranges fail, while INT64_MIN is
  // taken as it is.
  const struct {
    std::string text;
    std::optional<LastDrill> drill;
  } cases[] = {
      {"7 1700000000 full 12 3456\n", LastDrill{7, 1700000000, true, 12, 3456}},
      {"7 1700000000 sample 12 3456\n", LastDrill{7, 1700000000, false, 12, 3456}},
      {"7 1700000000 sampled 12 3456", LastDrill{7, 1700000000, false, 12, 3456}},
      {"+7 -5 full 1 2 extra words", LastDrill{7, -5, true, 1, 2}},
      {"  7\t\t8\nfull 1   2  ", LastDrill{7, 8, true, 1, 2}},
      {"7 1700000000 full 12", std::nullopt},
      {"-7 1700000000 full 12 3456", std::nullopt},
      {"7 x full 12 3456", std::nullopt},
      {"7 1 full 12 18446744073709551616", std::nullopt},
      {"7 9223372036854775808 full 1 2", std::nullopt},
      {"7 -9223372036854775808 full 1 2", LastDrill{7, INT64_MIN, true, 1, 2}},
      {"7 1 full 1 2\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drill::decode_last_drill(c.text), c.drill) << c.text;
}

// Fails the n-th fsync; counts every rename.
class FailingSync : public zub::platform::PlatformWrapper {
 public:
  // fail_at counts from one, so FailingSync(1) fails the very first fsync and sends every later
  // call through to inner_.
  explicit FailingSync(int fail_at) : fail_at_(fail_at) {}
  zub::Result<void> fsync(int fd) override {
    if (++syncs_ == fail_at_) return zub::Error::from_errno(EIO);
    return inner_.fsync(fd);
  }

 private:
  int fail_at_;
  int syncs_ = 0;
};

TEST(WriteStateFile, ReplacesWholeOrNotAtAll) {
  const TempDir dir;
  const std::string path = dir.path() + "/deeper/still/backup-x";
  ASSERT_TRUE(write_state_file(path, zub::Bytes(40, 1)).ok());
  EXPECT_EQ(read_state_file(path), zub::Bytes(40, 1));
  ASSERT_TRUE(write_state_file(path, zub::Bytes(40, 2)).ok());
  EXPECT_EQ(read_state_file(path), zub::Bytes(40, 2));
  {
    // The first fsync that write_state_file makes is on the temporary file, before the rename, so
    // failing it must leave the previous contents and no temporary file in the folder.
    FailingSync failing(1);
    const zub::platform::ScopedPlatform scoped(failing);
    auto r = write_state_file(path, zub::Bytes(40, 3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(read_state_file(path), zub::Bytes(40, 2));
  auto entries = zub::platform::current().list_dir(dir.path() + "/deeper/still");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value().size(), 1u) << "a temporary file was left behind";
  EXPECT_EQ(entries.value()[0].name, "backup-x");
}

// The first write makes file a regular file. The second write then needs the folder file/sub,
// which cannot be created under a regular file, so it fails with ENOTDIR.
TEST(WriteStateFile, FolderThatCannotBeMadeFails) {
  const TempDir dir;
  // a folder below a regular file cannot be made, not even by root
  ASSERT_TRUE(write_state_file(dir.path() + "/file", zub::Bytes{1}).ok());
  auto r = write_state_file(dir.path() + "/file/sub/backup-x", zub::Bytes(40, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace backup::repo
