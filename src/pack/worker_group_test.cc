/*
 * Checks WorkerGroup on three points: each item is mapped once across many batches, no more
 * threads than the width run calls at once, and a thrown exception reaches the caller only after
 * the other calls ran, leaving the group usable.
 */
#include "pack/worker_group.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pack/producer.h"

namespace pack {
namespace {

TEST(WorkerGroup, RunsEveryItemOnceAcrossManyBatches) {
  WorkerGroup group(3);
  for (std::size_t batch = 0; batch < 200; ++batch) {
    // batch % 17 cycles the sizes through 0 to 16, so empty batches are included.
    std::vector<int> items(batch % 17);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i + batch);
    const auto out = parallel_map<int, int>(items, 4, group, [](const int& x) { return 2 * x; });
    ASSERT_EQ(out.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(out[i], 2 * items[i]);
  }
}

TEST(WorkerGroup, NeverUsesMoreThanTheWidth) {
  WorkerGroup group(7);
  std::atomic<int> inside{0}, most{0};
  group.run(64, 3, [&](std::size_t) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
  });
  EXPECT_LE(most.load(), 3);
}

TEST(WorkerGroup, AFaultReachesTheCallerAfterTheOthersFinish) {
  WorkerGroup group(2);
  std::atomic<int> done{0};
  EXPECT_THROW(group.run(10, 3,
                         [&](std::size_t i) {
                           if (i == 4) throw std::runtime_error("boom");
                           ++done;
                         }),
               std::runtime_error);
  // Index 4 throws and the other nine each count once, because the remaining indexes keep being
  // taken after the fault.
  EXPECT_EQ(done.load(), 9);
  group.run(5, 3, [&](std::size_t) { ++done; });  // still usable
  EXPECT_EQ(done.load(), 14);
}

}  // namespace
}  // namespace pack
