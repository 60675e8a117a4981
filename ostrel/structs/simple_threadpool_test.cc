#include "ostrel/structs/simple_threadpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "ostrel/structs/channel.h"

namespace ostrel {
namespace {

// Runs a job that reports its thread; waits for the report.
std::thread::id run_and_report() {
  auto [sender, receiver] = make_channel<std::thread::id>();
  default_thread_pool().run([s = sender]() mutable { s.send(std::this_thread::get_id()); });
  sender.reset();
  return receiver.recv().value();
}

TEST(SimpleThreadPool, ParkedWorkersAreReused) {
  // Jobs one after another reuse parked workers instead of starting a thread each
  // (a job can arrive before its predecessor's worker has parked, hence the slack).
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    threads.insert(run_and_report());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(threads.size(), 10u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SimpleThreadPool, AThrowingJobEndsOnlyItsWorker) {
  default_thread_pool().run([] { throw std::runtime_error("a fault in a job"); });
  default_thread_pool().run([] { throw 7; });
  EXPECT_NE(run_and_report(), std::thread::id{});
}

TEST(Channel, ClosesWhenTheLastSenderGoesAndRefusesSendsWithoutReceiver) {
  auto [sender, receiver] = make_channel<int>();
  Sender<int> copy = sender;
  ASSERT_TRUE(sender.send(1));
  sender.reset();
  EXPECT_EQ(receiver.recv(), 1);
  copy.reset();
  EXPECT_EQ(receiver.recv(), std::nullopt);
  auto [s2, r2] = make_channel<int>();
  r2.reset();
  EXPECT_FALSE(s2.send(3));
}

}  // namespace
}  // namespace ostrel
