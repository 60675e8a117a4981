/*
 * Tests Lock against a LocalStorage in a temporary folder, and through ForwardingStorage wrappers
 * against storages that vanish, fail, overwrite or lose an answer. Each test checks the text a
 * take writes, the exact would-block message built from the holder's first line, or what is left
 * in locks/writer afterwards. Warnings from release are checked by capturing standard error.
 */
#include "backup/storage/lock.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "backup/storage/local_storage.h"
#include "backup/storage/testing.h"

namespace backup::repo {
namespace {

using storage::LocalStorage;
using storage::Storage;
using storage::testing::ForwardingStorage;
using storage::testing::MemoryStorage;
using storage::testing::TempDir;
using zub::ErrorKind;

zub::Bytes bytes_of(std::string_view s) { return zub::Bytes(s.begin(), s.end()); }

// A missing or unreadable lock comes back as its error message in angle brackets, so every outcome
// compares as a plain string.
std::string lock_content(Storage& s) {
  const auto r = s.get("locks/writer");
  return r.ok() ? std::string(zub::as_text(r.value())) : "<" + r.error().message() + ">";
}

class LockTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir.path() + "/repo";
  LocalStorage s{root};

  // The expected WouldBlock message for a holder line; these tests expect LocalStorage to describe
  // itself as its root.
  std::string would_block(const std::string& holder) {
    return "another backup is writing to this repository (" + holder +
           "), or one was interrupted: if none is running, delete locks/writer in " + root;
  }
};

TEST_F(LockTest, TakeWritesItsLineAndTokenAndReleaseRemovesIt) {
  std::string first;
  {
    auto lock = Lock::take(s);
    ASSERT_TRUE(lock.ok()) << lock.error().display();
    first = lock_content(s);
    EXPECT_EQ(first, lock->text());
    // The time must be four-digit year, date, hours and minutes followed by UTC, and the token
    // exactly 32 lower-case hex digits.
    const std::regex shape("pid " + std::to_string(::getpid()) +
                           " since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC\ntoken [0-9a-f]{32}\n");
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
  }
  // Leaving the scope destroyed the lock, and its release removed the object.
  EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound);
  auto again = Lock::take(s);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->text(), first) << "every take has a token of its own";
}

TEST_F(LockTest, HeldLockMessages) {
  struct Case {
    std::string content;
    std::string shown;
  };
  // Only the first line after trimming whitespace at both ends is shown. The token line is
  // dropped, and leading blank lines and tabs go. Bytes that are not UTF-8 come out replaced, and
  // empty or blank content shows as empty parentheses.
  const Case cases[] = {
      {"pid 4711 since 2024-05-01 10:00 UTC\n", "pid 4711 since 2024-05-01 10:00 UTC"},
      {"pid 4711 since 2024-05-01 10:00 UTC\ntoken 00112233445566778899aabbccddeeff\n",
       "pid 4711 since 2024-05-01 10:00 UTC"},
      {"  \n\tpid 9 since -  \n", "pid 9 since -"},
      {"pid \xff\xfe\n", "pid \xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
      {" \n \n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.put("locks/writer", bytes_of(c.content)).ok());
    const auto r = Lock::take(s);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(r.error().message(), would_block(c.shown)) << c.content;
    EXPECT_EQ(lock_content(s), c.content) << "a refused take leaves the holder's lock alone";
  }
}

TEST_F(LockTest, AVanishedHolderShowsEmptyParentheses) {
  // get deletes the object and reports NotFound. take sees AlreadyExists from put_new but cannot
  // read a holder, so holder_line gets empty bytes.
  struct Vanishing : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    zub::Result<zub::Bytes> get(const std::string& n) override {
      (void)inner_.remove(n);
      return zub::Error::not_found(n + " is missing");
    }
  } vanishing(s);
  ASSERT_TRUE(s.put("locks/writer", bytes_of("pid 1 since -\n")).ok());
  EXPECT_EQ(Lock::take(vanishing).error().message(), would_block(""));
}

// A second take in the same process is refused like any other writer's and quotes the first take's
// own first line.
TEST_F(LockTest, NotReentrantWithinOneProcess) {
  auto first = Lock::take(s);
  ASSERT_TRUE(first.ok());
  const auto second = Lock::take(s);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::WouldBlock);
  const std::string line = first->text().substr(0, first->text().find('\n'));
  EXPECT_EQ(second.error().message(), would_block(line));
  EXPECT_EQ(lock_content(s), first->text());
}

TEST_F(LockTest, ClockBefore1970) {
  struct Before1970 : zub::platform::PlatformWrapper {
    // One day before the epoch: lock_text clamps negative seconds to 0, and the expected text
    // shows that time as "-".
    struct timespec now() override { return {-86400, 0}; }
  } clock;
  const zub::platform::ScopedPlatform scoped(clock);
  const auto lock = Lock::take(s);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->text().rfind("pid " + std::to_string(::getpid()) + " since -\ntoken ", 0), 0u) << lock->text();
}

TEST_F(LockTest, ReleaseLeavesTheNextWritersLock) {
  auto first = Lock::take(s);
  ASSERT_TRUE(first.ok());
  // After the first lock was deleted and a second take succeeded, the first release finds a
  // different text and leaves it in place without a warning.
  ASSERT_TRUE(s.remove("locks/writer").ok());  // a user took it for stale
  auto second = Lock::take(s);
  ASSERT_TRUE(second.ok());
  ::testing::internal::CaptureStderr();
  first->release();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lock_content(s), second->text());
  // and a lock deleted by hand is released silently
  ASSERT_TRUE(s.remove("locks/writer").ok());
  ::testing::internal::CaptureStderr();
  second->release();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LockTest, FailedReleaseWarns) {
  // remove always fails, and get can be made to fail after the take, so release reaches both
  // warnings: a failed read-back (EIO) and a failed remove (EACCES).
  struct Stuck : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    bool is_get_failing = false;
    zub::Result<zub::Bytes> get(const std::string& n) override {
      if (is_get_failing) return zub::Error::from_errno(EIO);
      return inner_.get(n);
    }
    zub::Result<void> remove(const std::string&) override { return zub::Error::from_errno(EACCES); }
  };
  MemoryStorage memory;
  for (const bool is_get_failing : {false, true}) {
    Stuck stuck(memory);
    auto lock = Lock::take(stuck);
    ASSERT_TRUE(lock.ok());
    stuck.is_get_failing = is_get_failing;
    ::testing::internal::CaptureStderr();
    lock->release();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              is_get_failing ? "warning: could not remove locks/writer in memory: Input/output error (os error 5)\n"
                             : "warning: could not remove locks/writer in memory: Permission denied (os error 13)\n");
    // Removal through Stuck always fails, so the object is cleared on the memory storage directly
    // before the next round.
    ASSERT_TRUE(memory.remove("locks/writer").ok());
  }
}

TEST_F(LockTest, AStorageThatOverwritesIsRefused) {
  struct Overwriting : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    // A put_new that overwrites lets both the create and the probe succeed. take then releases its
    // own object and reports Unsupported, leaving nothing behind.
    zub::Result<void> put_new(const std::string& n, zub::ByteView d) override { return inner_.put(n, d); }
  } overwriting(s);
  const auto r = Lock::take(overwriting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(r.error().message(), root +
                                     " does not refuse a create-only write over an existing object, so two writers "
                                     "could not be kept apart; nothing was written");
  EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound);
}

TEST_F(LockTest, ALostAnswerStillGivesTheLock) {
  // the first create landed, its answer was lost, and the retry was refused
  struct LostAnswer : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    int calls = 0;
    zub::Result<void> put_new(const std::string& n, zub::ByteView d) override {
      auto r = inner_.put_new(n, d);
      // The first create lands but is reported as AlreadyExists. take reads the object back, finds
      // its own text, and the probe's refusal confirms the lock.
      if (++calls == 1 && r.ok()) return zub::Error::already_exists("File exists (os error 17)");
      return r;
    }
  } lost(s);
  {
    auto lock = Lock::take(lost);
    ASSERT_TRUE(lock.ok()) << lock.error().display();
    EXPECT_EQ(lock_content(s), lock->text());
    // The object really is held: a plain take on the same folder is blocked.
    EXPECT_EQ(Lock::take(s).error().kind(), ErrorKind::WouldBlock);
  }
  EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound);
}

TEST_F(LockTest, OtherStorageFailuresPassUnchanged) {
  struct Refusing : ForwardingStorage {
    using ForwardingStorage::ForwardingStorage;
    // A refusal other than AlreadyExists comes back with its own message and no added context.
    zub::Result<void> put_new(const std::string&, zub::ByteView) override { return zub::Error::from_errno(EACCES); }
  } refusing(s);
  const auto r = Lock::take(refusing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Permission denied (os error 13)");
  EXPECT_TRUE(r.error().contexts().empty());
}

// ZUB_TRY returns early on the missing config after a pack was written, and the Lock destructor on
// that return path removes locks/writer.
zub::Result<void> work_that_fails(Storage& s) {
  const Lock lock = ZUB_TRY(Lock::take(s));
  ZUB_TRY(s.put("packs/ab/abcd", bytes_of("pack")));
  ZUB_TRY(s.get("config"));  // missing: the work ends here
  return zub::ok();
}

TEST_F(LockTest, AFailureDuringTheWorkStillReleases) {
  const auto r = work_that_fails(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "config is missing");
  EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace backup::repo
