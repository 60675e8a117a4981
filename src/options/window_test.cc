/*
 * Tests the window across threads: a full window holds a further acquire until a release, abort
 * refuses every blocked and every later acquire, and release stops at zero. Short sleeps give the
 * waiting threads time to block.
 */
#include "options/window.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pack {
namespace {

using namespace std::chrono_literals;

TEST(Window, ThirdAcquireWaitsForARelease) {
  Window w(2);
  EXPECT_TRUE(w.acquire());
  EXPECT_TRUE(w.acquire());
  std::atomic<bool> got{false};
  std::thread t([&] { got = w.acquire(); });
  // The sleep only makes it likely that the thread is already blocked. It does not prove it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());  // still waiting
  w.release();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(w.in_use(), 2u);
}

TEST(Window, AbortWakesEveryWaiterAndWins) {
  Window w(1);
  ASSERT_TRUE(w.acquire());
  std::atomic<int> refused{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (!w.acquire()) ++refused;
    });
  std::this_thread::sleep_for(50ms);
  // Abort refuses all three blocked acquires even though the count is unchanged.
  w.abort();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(refused.load(), 3);

  w.release();  // still lowers the count
  EXPECT_EQ(w.in_use(), 0u);
  EXPECT_FALSE(w.acquire());  // a free slot does not matter once aborted
  w.abort();
  EXPECT_FALSE(w.acquire());
}

TEST(Window, ReleaseNeverGoesBelowZero) {
  Window w(3);
  w.release();
  EXPECT_EQ(w.in_use(), 0u);
  EXPECT_TRUE(w.acquire());
  EXPECT_EQ(w.in_use(), 1u);
}

}  // namespace
}  // namespace pack
