// One component's quantized DCT coefficients.
//
// A block is 64 signed 16-bit coefficients stored transposed: the coefficient of
// horizontal frequency u (natural column) and vertical frequency v (natural row)
// sits at index 8·u + v. An image holds the component's blocks from a first grid
// index on (a partition holds only its rows); a read outside the held blocks gives
// an all-zero block. A streaming decoder drops the rows it no longer needs; a
// read of a dropped block is a fault, never a silent zero.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel {

struct alignas(32) AlignedBlock {
  std::array<std::int16_t, 64> coef{};
};

class BlockBasedImage {
 public:
  BlockBasedImage() = default;

  // A whole component: width × height zero blocks, first index 0.
  static BlockBasedImage full(std::uint32_t block_width, std::uint32_t original_height);
  // An empty image that decoders append to: blocks from `first_block` on, room for
  // exactly `capacity` of them. A `window` above 0 reserves only that many: the
  // caller drops blocks (drop_before) so that no more are ever held at once.
  static BlockBasedImage for_append(std::uint32_t block_width, std::uint32_t original_height,
                                    std::uint32_t first_block, std::uint32_t capacity, std::uint32_t window = 0);

  std::uint32_t block_width() const { return block_width_; }
  std::uint32_t original_height() const { return original_height_; }
  std::uint32_t first_block() const { return first_block_; }
  std::uint32_t held_blocks() const { return static_cast<std::uint32_t>(blocks_.size()); }

  // The block at a grid index; all zeros outside the held blocks.
  const AlignedBlock& get(std::uint32_t index) const;
  // A held block, for writers that fill whole images; the index must be held.
  AlignedBlock& at(std::uint32_t index);
  // Appends a block in coding order; a full image is a fault of the caller.
  void append(const AlignedBlock& block);
  // Discards the held blocks before grid index `index`.
  void drop_before(std::uint32_t index);

 private:
  std::vector<AlignedBlock> blocks_;
  std::uint32_t capacity_ = 0;
  std::uint32_t block_width_ = 0;
  std::uint32_t original_height_ = 0;
  std::uint32_t first_block_ = 0;
  std::uint32_t dropped_ = 0;  // blocks discarded before first_block_
};

}  // namespace ostrel
