#include "vault/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "util/process/testing.h"
#include "vault/canonical.h"
#include "vault/testing.h"
#include "vault/vault.h"

namespace zub::vault {
namespace {

using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;

TEST(VaultLock, SecondHolderFailsAtOnceAndTheFileHoldsZero) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir / "local");
  const auto v = Vault::make(dir / "vault-data", "zub");
  ASSERT_TRUE(v.ok());
  {
    auto first = v->locked();
    ASSERT_TRUE(first.ok()) << first.error().message();
    // another thread opens the file afresh and is refused at once, not made
    // to wait for a holder that never lets go (a waiting lock would hang here)
    std::thread([&] {
      auto second = v->locked();
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().kind(), ErrorKind::WouldBlock);
      EXPECT_EQ(second.error().message(), "Another vault operation is running. Try again shortly.");
    }).join();
  }
  EXPECT_TRUE(v->locked().ok());
  EXPECT_EQ(read_text(dir / "vault-data.chat-lock"), "0");
  EXPECT_FALSE(process::testing::exists(dir / "vault-data"));  // beside the vault, not inside it

  const auto bucket = Vault::make("s3://bucket/p", "zub");
  ASSERT_TRUE(bucket.ok());
  ASSERT_TRUE(bucket->locked().ok());
  const std::string expected = dir / ("local/ZUB-Talvo-Vault/state/" + identifier("s3://bucket/p"));
  EXPECT_EQ(read_text(bucket->lock_path()), "0");
  EXPECT_EQ(bucket->lock_path(), expected + ".chat-lock");
}

// The worker of the test below, in each of two processes.
TEST(VaultLock, DISABLED_HammerWorker) {
  const std::string dir = std::getenv("VAULT_LOCK_DIR");
  const auto v = Vault::make(dir + "/vault-data", "zub");
  ASSERT_TRUE(v.ok());
  std::atomic<int> held{0}, busy{0}, overlaps{0}, other{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  auto work = [&] {
    // Bounded by time, not by attempts: a refused attempt takes no time, so a
    // count would end a worker within milliseconds while the other process
    // happens to hold the lock on a loaded machine.
    for (int taken = 0; taken < 2000 && std::chrono::steady_clock::now() < deadline;) {
      auto lock = v->locked();
      if (!lock.ok()) {
        if (lock.error().message() == kLockBusy) ++busy;
        else ++other;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      ++taken;
      ++held;
      // a token only one holder at a time may create, across both processes
      const int fd = ::open((dir + "/holder").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd < 0) {
        ++overlaps;
        continue;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::unlink((dir + "/holder").c_str());
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  std::printf("counts held=%d busy=%d\n", held.load(), busy.load());
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

TEST(VaultLock, TwoProcessesOfTwoThreadsHoldItOneAtATime) {
  TempDir dir;
  auto p1 = testing::start_self("VaultLock.DISABLED_HammerWorker", {{"VAULT_LOCK_DIR", dir.path()}});
  auto p2 = testing::start_self("VaultLock.DISABLED_HammerWorker", {{"VAULT_LOCK_DIR", dir.path()}});
  int busy = 0;
  for (auto* p : {&p1, &p2}) {
    auto out = p->communicate({.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exit_code, 0) << out->out;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test."), std::string::npos) << out->out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out->out, m, std::regex("counts held=(\\d+) busy=(\\d+)"))) << out->out;
    busy += std::stoi(m[2]);
  }
  EXPECT_GT(busy, 0);  // they did contend
  EXPECT_EQ(read_text(dir / "vault-data.chat-lock"), "0");
}

}  // namespace
}  // namespace zub::vault
