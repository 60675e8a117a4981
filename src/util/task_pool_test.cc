/*
 * Exercises TaskPool through submit, futures and run_one: results and real parallelism, an
 * exception carried to its future, what destruction does to queued and running tasks, and a pool
 * with no threads driven only by run_one.
 */
#include "util/task_pool.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zub {
namespace {

TEST(TaskPool, RunsEveryTaskOnSeveralThreadsAndGivesEachItsResult) {
  TaskPool pool(4);
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<int>> results;
  for (int i = 0; i < 64; ++i) {
    results.push_back(pool.submit([&, i] {
      const int now = ++running;
      // Raises `most` to `now` unless a larger value is already stored; a failed exchange reloads
      // `seen`, so the loop checks again.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      return i * i;
    }));
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_GT(most.load(), 1);
  // Four threads allow at most four tasks at once, and 64 tasks that each sleep 2 ms should
  // overlap at least once.
  EXPECT_LE(most.load(), 4);
}

TEST(TaskPool, AnExceptionReachesTheFutureAndThePoolGoesOn) {
  TaskPool pool(2);
  auto bad = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  auto good = pool.submit([] { return 7; });
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_EQ(good.get(), 7);
}

TEST(TaskPool, DestructionDropsWaitingTasksAndWaitsForRunningOnes) {
  std::atomic<bool> finished{false};
  std::future<void> queued;
  {
    TaskPool pool(1);
    pool.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    // The pause lets the single thread take the first task, so the second stays queued and the
    // destructor drops it, breaking its promise.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    queued = pool.submit([] {});
  }
  EXPECT_TRUE(finished.load());
  EXPECT_THROW(queued.get(), std::future_error);
}

TEST(TaskPool, WithoutThreadsTheCallerRunsTheTasksInOrder) {
  TaskPool pool(0);
  std::vector<int> order;
  auto a = pool.submit([&] { order.push_back(1); return 1; });
  auto b = pool.submit([&] { order.push_back(2); return 2; });
  // With zero threads nothing runs until run_one is called.
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
  EXPECT_TRUE(pool.run_one());
  EXPECT_TRUE(pool.run_one());
  EXPECT_FALSE(pool.run_one());
  EXPECT_EQ(a.get() + b.get(), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace zub
