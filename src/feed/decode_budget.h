// The bytes of decoded blocks that one read job holds or is decoding.
//
// A reader asks before it decodes the block at a fetch position; positions are
// granted in fetch order, each once its block's raw size fits in what is left
// of the budget. The position the consumer waits for is always granted, so a
// block larger than the whole budget still goes through (alone, once the
// consumer has let go of the others) and the job can never stall. The consumer
// gives bytes back as it drops or compacts what it holds. abort() ends every
// present and future wait with false.
//
// The consumer's own work (files being rebuilt, their decoders' memory, bytes
// kept for later copies of a file) has an allowance of the same size beside
// it: blocks decoded ahead would otherwise fill the budget and leave the
// consumer waiting for one rebuild at a time. The job holds at most twice the
// budget, plus the one awaited block or piece of work that may go over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pack {

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t budget) : budget_(budget) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until fetch position `position` may decode `bytes`; false once
  // aborted. Every position from 0 up must be asked for exactly once.
  bool acquire(std::size_t position, std::uint64_t bytes);
  // The consumer has taken every position below `position` and now waits for
  // that one.
  void waiting_for(std::size_t position);
  // Gives back block bytes the consumer no longer holds.
  void release(std::uint64_t bytes);
  // Counts bytes that the consumer's own work holds when they fit in what is
  // left of its allowance; false, taking nothing, when they do not. Thread-safe.
  bool try_take(std::uint64_t bytes);
  // Counts them whether they fit or not: for the one piece of work that must
  // go on for the job to advance.
  void take(std::uint64_t bytes);
  // Gives back bytes taken with try_take() or take(). Thread-safe.
  void give_back(std::uint64_t bytes);
  void abort();

  // The size of each of the two shares.
  std::uint64_t allowance() const { return budget_; }
  // Blocks and work together.
  std::uint64_t in_use() const;
  // The most bytes in use at any time so far, blocks and work together.
  std::uint64_t peak() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint64_t budget_;
  std::uint64_t in_use_ = 0;  // blocks
  std::uint64_t work_ = 0;    // the consumer's own work
  std::uint64_t peak_ = 0;
  std::size_t next_grant_ = 0;
  std::size_t awaited_ = 0;
  bool aborted_ = false;
};

}  // namespace pack
