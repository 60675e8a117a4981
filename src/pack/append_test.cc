/*
 * Tests appending snapshots in place. Each test packs a temporary src tree into a.zub and appends
 * again. The tests check snapshot numbers and that earlier bytes stay a prefix. They check that an
 * interrupted tail is cut but a damaged newest state is refused and left alone. They check that
 * failed writes and a failed sync leave the file as before, and that a held lock refuses a second
 * append. Faults are put in place through PlatformWrapper subclasses with ScopedPlatform.
 */
#include "pack/append.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "util/platform.h"

namespace pack {
namespace {

namespace os = zub::platform;

class Append : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = os::current().make_temp_dir(os::current().temp_dir(), "zub-append-test-").value();
    // Makes src/a, src/sub/b and src/sub/f1 to f40, which is 42 regular files under one
    // subdirectory.
    sh("mkdir -p src/sub && printf 'one' > src/a && printf 'two two' > src/sub/b && "
       "for i in $(seq 40); do printf \"file $i\" > src/sub/f$i; done");
  }
  void TearDown() override { sh("cd / && rm -rf '" + dir_ + "'"); }
  // Each command runs inside the temporary directory, and a nonzero exit status fails the test.
  void sh(const std::string& cmd) { ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + cmd).c_str()), 0) << cmd; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  zub::Bytes bytes(const std::string& rel) const { return os::read_file(path(rel)).value(); }
  zub::Result<PackStats> append() {
    const auto inputs = collect(path("src"));
    if (!inputs.ok()) return inputs.error();
    // Uses fast mode with 2 threads. The first call creates a.zub, because it does not exist yet.
    return append_to_file(inputs.value(), Options::make(kFast, 2), path("a.zub"));
  }
  std::string dir_;
};

TEST_F(Append, GrowsTheArchiveSnapshotBySnapshot) {
  ASSERT_TRUE(append().ok());  // creates it
  const zub::Bytes first = bytes("a.zub");
  const auto unchanged = append();
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().message();
  EXPECT_EQ(unchanged.value().snapshot, 2u);
  // Nothing changed between the two runs, so all 42 files count as unchanged.
  EXPECT_EQ(unchanged.value().unchanged_files, 42u);
  // src/a gets new content and an mtime different from the recorded one, and src/c is a new file.
  sh("printf 'changed' > src/a && touch -d '2001-01-01' src/a && printf 'new' > src/c");
  const auto changed = append();
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value().snapshot, 3u);
  const zub::Bytes grown = bytes("a.zub");
  ASSERT_GT(grown.size(), first.size());
  // The bytes of the first state are an exact prefix of the grown file.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), grown.begin()));  // old states untouched

  const Archive a = Archive::open(path("a.zub")).value();
  EXPECT_EQ(a.index().snapshots.size(), 3u);
  const auto second = a.select(2, {}).value();
  const auto third = a.select(std::nullopt, {}).value();
  EXPECT_EQ(second.size(), 43u);  // a, sub/b, sub/f1..f40, sub
  EXPECT_EQ(third.size(), 44u);
  EXPECT_GT(a.depth(), 0u);  // chained onto the earlier states
}

TEST_F(Append, InterruptedTailIsCutButADamagedNewestStateIsNot) {
  ASSERT_TRUE(append().ok());
  const zub::Bytes sound = bytes("a.zub");
  // an update that died after writing some block bytes: no footer ends them
  sh("head -c 5000 /dev/urandom | tr -d 'Z' >> a.zub");
  ::testing::internal::CaptureStderr();
  // No well-formed footer ends the appended tail, so the append cuts it back to the last complete
  // state and then writes.
  ASSERT_TRUE(append().ok());
  // the append goes ahead, so the cut is announced, once
  const std::string cut = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cut.rfind("warning: ignoring "), 0u) << cut;
  const zub::Bytes after = bytes("a.zub");
  EXPECT_TRUE(std::equal(sound.begin(), sound.end(), after.begin()));
  // The tail is gone and two snapshots remain: the first one and this append's.
  EXPECT_EQ(Archive::open(path("a.zub")).value().index().snapshots.size(), 2u);

  // the newest state's footer is sound but its index no longer reads: refused,
  // and the file stays exactly as it was
  zub::Bytes damaged = after;
  // XOR with 0xFF always changes the byte.
  damaged[sound.size() + 2] ^= 0xFF;  // inside the newest state, before its footer
  {
    // O_TRUNC followed by a full write replaces the whole file with the damaged bytes.
    auto f = os::File::open(path("a.zub"), O_WRONLY | O_TRUNC).value();
    ASSERT_TRUE(f.write_all(damaged).ok());
  }
  ::testing::internal::CaptureStderr();
  const auto r = append();
  // only the refusal: no word of bytes that are not going to be cut
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), path("a.zub") + ": the newest index of this archive is damaged; restore what you "
                                                 "need with zub x, then start a new archive");
  // The refusal leaves the file byte for byte as it was, with nothing cut.
  EXPECT_EQ(bytes("a.zub"), damaged);
}

TEST_F(Append, FailuresLeaveTheArchiveAsItWas) {
  ASSERT_TRUE(append().ok());
  const zub::Bytes before = bytes("a.zub");
  sh("head -c 300000 /dev/urandom > src/big");

  struct FailingWrites : os::PlatformWrapper {
    int writes = 0;
    zub::Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
      // The first write call goes through and every later one fails with ENOSPC, which is reported
      // as StorageFull. src/big adds 300000 random bytes for the append to write.
      if (++writes >= 2) return zub::Error::from_errno(ENOSPC);
      return PlatformWrapper::write(fd, b);
    }
  };
  {
    FailingWrites full;
    os::ScopedPlatform scope(full);
    const auto r = append();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::StorageFull);
  }
  // Cutting the file back after the failure restores exactly the earlier bytes.
  EXPECT_EQ(bytes("a.zub"), before);

  struct FailingSync : os::PlatformWrapper {
    // Every fsync fails with EIO, so the append fails after all of its data is written and still
    // cuts back.
    zub::Result<void> fsync(int) override { return zub::Error::from_errno(EIO); }
  };
  {
    FailingSync nosync;
    os::ScopedPlatform scope(nosync);
    const auto r = append();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(bytes("a.zub"), before);  // a retry cannot add the snapshot twice
  // With the real platform back in place the retry succeeds. Only this snapshot is added, giving
  // two in all.
  ASSERT_TRUE(append().ok());
  EXPECT_EQ(Archive::open(path("a.zub")).value().index().snapshots.size(), 2u);
}

TEST_F(Append, SecondAppendAtOnceIsRefused) {
  ASSERT_TRUE(append().ok());
  const zub::Bytes before = bytes("a.zub");
  auto holder = os::File::open(path("a.zub"), O_RDONLY).value();
  // A separate open of the file takes the exclusive flock first, so the append's non-blocking lock
  // attempt gets WouldBlock.
  ASSERT_TRUE(os::current().flock(holder.fd(), LOCK_EX | LOCK_NB).ok());
  const auto r = append();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "another zub is adding a snapshot to this archive; try again when it has finished");
  EXPECT_EQ(bytes("a.zub"), before);
}

}  // namespace
}  // namespace pack
