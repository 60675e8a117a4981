#include "feed/decode_budget.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace pack {
namespace {

using namespace std::chrono_literals;

// Whether acquire() returns within a short wait (it should block otherwise).
bool granted_soon(DecodeBudget& b, std::size_t position, std::uint64_t bytes, std::thread& waiter,
                  std::atomic<bool>& done) {
  waiter = std::thread([&b, &done, position, bytes] { done = b.acquire(position, bytes); });
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(2ms);
  return done;
}

TEST(DecodeBudget, GrantsInOrderWhatFitsAndAlwaysTheAwaitedBlock) {
  DecodeBudget b(100);
  // larger than the whole budget, but the consumer waits for it: granted
  ASSERT_TRUE(b.acquire(0, 150));
  std::thread waiter;
  std::atomic<bool> done{false};
  EXPECT_FALSE(granted_soon(b, 1, 10, waiter, done));  // nothing left
  b.waiting_for(1);  // the consumer took position 0 and waits for 1
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(b.in_use(), 160u);
  b.release(150);
  ASSERT_TRUE(b.acquire(2, 80));  // 10 + 80 fit
  done = false;
  EXPECT_FALSE(granted_soon(b, 3, 20, waiter, done));  // 110 would not
  b.release(10);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(b.in_use(), 100u);
  EXPECT_EQ(b.peak(), 160u);
}

TEST(DecodeBudget, ALaterPositionWaitsForAnEarlierOne) {
  DecodeBudget b(100);
  std::thread waiter;
  std::atomic<bool> done{false};
  EXPECT_FALSE(granted_soon(b, 1, 1, waiter, done));  // position 0 comes first
  ASSERT_TRUE(b.acquire(0, 1));
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(DecodeBudget, AbortEndsEveryWait) {
  DecodeBudget b(10);
  ASSERT_TRUE(b.acquire(0, 10));
  std::thread waiter;
  std::atomic<bool> done{false};
  std::atomic<bool> returned{false};
  waiter = std::thread([&] {
    done = b.acquire(1, 5);
    returned = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(returned);
  b.abort();
  waiter.join();
  EXPECT_FALSE(done);
  EXPECT_FALSE(b.acquire(2, 0));
}

// Blocks read ahead never starve the consumer's rebuilds, nor the rebuilds
// the readers: each side has the budget's size to itself.
TEST(DecodeBudget, TheConsumersOwnWorkHasItsOwnAllowance) {
  DecodeBudget b(100);
  ASSERT_TRUE(b.acquire(0, 60));
  ASSERT_TRUE(b.acquire(1, 40));  // the blocks' share is full
  EXPECT_TRUE(b.try_take(70));    // the work's is not
  EXPECT_TRUE(b.try_take(30));
  EXPECT_FALSE(b.try_take(1));  // full: nothing taken
  EXPECT_EQ(b.in_use(), 200u);
  std::thread waiter;
  std::atomic<bool> done{false};
  EXPECT_FALSE(granted_soon(b, 2, 10, waiter, done));  // blocks wait for blocks
  b.give_back(100);  // work given back frees no block bytes
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  b.release(60);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(b.try_take(100));
  b.take(500);  // the one piece of work that must go on, over its allowance
  EXPECT_EQ(b.in_use(), 650u);
  EXPECT_EQ(b.peak(), 650u);
  b.give_back(600);
  EXPECT_EQ(b.in_use(), 50u);
}

}  // namespace
}  // namespace pack
