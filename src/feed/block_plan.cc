/*
 * Builds the fetch plan in four passes. A backward pass measures, for each read, the distinct
 * ranges of its block that later reads still ask for. A forward pass groups consecutive reads of
 * one block into steps, and a backward pass links each step to the next step with the same block.
 * A last forward pass decides which blocks stay held. Held blocks are indexed both by next-use
 * step and by block, so the farthest-ahead block can be evicted and a returning block found
 * without a scan.
 */
#include "feed/block_plan.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace pack {

zub::Result<BlockPlan> plan_blocks(const std::vector<ChunkRead>& reads, std::uint64_t budget) {
  BlockPlan plan;
  if (reads.empty()) return plan;

  // remaining[i]: bytes of distinct ranges of read i's block that later reads ask for
  std::vector<std::uint64_t> remaining(reads.size());
  {
    struct Later {
      std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
      std::uint64_t total = 0;
    };
    std::unordered_map<std::uint64_t, Later> later;
    // Walking backward, remaining[i] is taken before read i's own range is added, so it counts
    // only later reads. Ranges count once per exact (offset, length) pair, so repeats add nothing,
    // while overlapping but different ranges each count.
    for (std::size_t i = reads.size(); i-- > 0;) {
      Later& l = later[reads[i].block];
      remaining[i] = l.total;
      if (l.ranges.emplace(reads[i].offset, reads[i].length).second) l.total += reads[i].length;
    }
  }

  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (plan.steps.empty() || plan.steps.back().block != reads[i].block)
      plan.steps.push_back(PlanStep{{}, reads[i].block, i, false});
  }

  const std::size_t n = plan.steps.size();
  std::vector<std::optional<std::size_t>> next(n);
  {
    std::unordered_map<std::uint64_t, std::size_t> seen;
    for (std::size_t j = n; j-- > 0;) {
      const auto it = seen.find(plan.steps[j].block);
      if (it != seen.end()) next[j] = it->second;
      seen[plan.steps[j].block] = j;
    }
  }

  // held blocks by next use; next uses are distinct step indexes
  std::map<std::size_t, std::pair<std::uint64_t, std::uint64_t>> by_next;  // next -> (block, bytes)
  std::unordered_map<std::uint64_t, std::size_t> next_of;                  // block -> next
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < n; ++j) {
    PlanStep& step = plan.steps[j];
    if (j > 0) {
      const std::uint64_t p = plan.steps[j - 1].block;
      if (!next[j - 1]) {
        step.release.push_back(p);
      } else {
        // The previous step's last read is first_read - 1, so the held size is what later steps
        // still want of that block, not the whole block.
        const std::uint64_t bytes = remaining[step.first_read - 1];
        by_next[*next[j - 1]] = {p, bytes};
        next_of[p] = *next[j - 1];
        total += bytes;
      }
      // Evicts the largest next-use step first. The current block, if held, has key j, the
      // smallest, so it goes last. The evicted block may be p itself, which is then released at
      // once.
      while (total > budget) {
        if (by_next.empty()) return zub::Error::invalid_data("held bytes are over budget");
        const auto far = std::prev(by_next.end());
        total -= far->second.second;
        step.release.push_back(far->second.first);
        next_of.erase(far->second.first);
        by_next.erase(far);
      }
    }
    if (const auto it = next_of.find(step.block); it != next_of.end()) {
      total -= by_next[it->second].second;
      by_next.erase(it->second);
      next_of.erase(it);
      step.fetch = false;
    } else {
      step.fetch = true;
      plan.fetch_order.push_back(step.block);
    }
  }
  return plan;
}

}  // namespace pack
