/*
 * Checks plan_blocks on small read lists: empty input, step grouping, holding versus refetching at
 * the budget edge, farthest-next-use eviction, and alternating blocks that fit.
 */
#include "feed/block_plan.h"

#include <gtest/gtest.h>

namespace pack {
namespace {

using Reads = std::vector<ChunkRead>;

TEST(BlockPlan, EmptySelectionReadsNothing) {
  const auto plan = plan_blocks({}, 1 << 20).value();
  EXPECT_TRUE(plan.steps.empty());
  EXPECT_TRUE(plan.fetch_order.empty());
}

TEST(BlockPlan, SharedChunksInOneBlockAreOneStep) {
  const Reads reads = {{1, 0, 10}, {1, 10, 10}, {1, 0, 10}, {1, 10, 10}};
  // A budget of 0 does not split the step, since grouping ignores the budget and nothing here is
  // ever held.
  const auto plan = plan_blocks(reads, 0).value();
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_TRUE(plan.steps[0].fetch);
  EXPECT_EQ(plan.fetch_order, (std::vector<std::uint64_t>{1}));
}

TEST(BlockPlan, ReturningBlockIsHeldWhenItsRangesFit) {
  // block 1, block 2, block 1 again (100 bytes of it still wanted)
  const Reads reads = {{1, 0, 100}, {1, 100, 50}, {2, 0, 10}, {1, 0, 100}};
  // After read 1, only {1, 0, 100} is still wanted of block 1, so 100 bytes are held, exactly the
  // budget.
  const auto kept = plan_blocks(reads, 100).value();
  ASSERT_EQ(kept.steps.size(), 3u);
  EXPECT_EQ(kept.fetch_order, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(kept.steps[2].fetch);
  EXPECT_EQ(kept.steps[2].release, (std::vector<std::uint64_t>{2}));

  // Because 100 > 99, block 1 is evicted at step 1, the same step where it was first held.
  const auto refetched = plan_blocks(reads, 99).value();
  EXPECT_EQ(refetched.fetch_order, (std::vector<std::uint64_t>{1, 2, 1}));
  EXPECT_EQ(refetched.steps[1].release, (std::vector<std::uint64_t>{1}));  // evicted at once
  EXPECT_TRUE(refetched.steps[2].fetch);
}

TEST(BlockPlan, EvictsTheBlockUsedFarthestAhead) {
  // 1 2 3 1 2 : after step 2 both 1 (next step 3) and 2 (next step 4) wait
  const Reads reads = {{1, 0, 40}, {2, 0, 40}, {3, 0, 40}, {1, 0, 40}, {2, 0, 40}};
  // At step 2 blocks 1 and 2 hold 40 bytes each, and 80 > 50. Block 2, next used at step 4, goes
  // before block 1, next used at step 3.
  const auto plan = plan_blocks(reads, 50).value();
  ASSERT_EQ(plan.steps.size(), 5u);
  EXPECT_EQ(plan.steps[2].release, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(plan.fetch_order, (std::vector<std::uint64_t>{1, 2, 3, 2}));
  EXPECT_FALSE(plan.steps[3].fetch);
  EXPECT_EQ(plan.steps[3].release, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(plan.steps[4].release, (std::vector<std::uint64_t>{1}));
}

TEST(BlockPlan, AlternatingBlocksStayHeldWithinBudget) {
  Reads reads;
  for (std::uint32_t i = 0; i < 6; ++i) reads.push_back({i % 2, i * 10, 10});
  const auto plan = plan_blocks(reads, 1000).value();
  EXPECT_EQ(plan.steps.size(), 6u);
  EXPECT_EQ(plan.fetch_order, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace pack
