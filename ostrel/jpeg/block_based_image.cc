/*
 * Stores blocks in a vector whose first element is grid index first_block_. dropped_ counts the
 * blocks erased from its front. append checks dropped plus held blocks against capacity, so
 * dropping never makes room for more blocks than capacity.
 */
#include "ostrel/jpeg/block_based_image.h"

#include <algorithm>
#include <stdexcept>

namespace ostrel {

namespace {
const AlignedBlock kZeroBlock{};
}

BlockBasedImage BlockBasedImage::full(std::uint32_t block_width, std::uint32_t original_height) {
  BlockBasedImage image;
  image.block_width_ = block_width;
  image.original_height_ = original_height;
  // The blocks start zero-initialized, so every index below width × height is held from the start.
  image.capacity_ = block_width * original_height;
  image.blocks_.resize(image.capacity_);
  return image;
}

BlockBasedImage BlockBasedImage::for_append(std::uint32_t block_width, std::uint32_t original_height,
                                            std::uint32_t first_block, std::uint32_t capacity,
                                            std::uint32_t window) {
  BlockBasedImage image;
  image.block_width_ = block_width;
  image.original_height_ = original_height;
  image.first_block_ = first_block;
  image.capacity_ = capacity;
  image.blocks_.reserve(window > 0 && window < capacity ? window : capacity);
  return image;
}

const AlignedBlock& BlockBasedImage::get(std::uint32_t index) const {
  if (index < first_block_ || index - first_block_ >= blocks_.size()) {
    // Only indexes no more than dropped_ below first_block_ were once held; anything lower lies
    // before the image's start and reads as zeros.
    if (index < first_block_ && first_block_ - index <= dropped_) throw std::logic_error("block read after it was dropped");
    return kZeroBlock;
  }
  return blocks_[index - first_block_];
}

AlignedBlock& BlockBasedImage::at(std::uint32_t index) {
  if (index < first_block_ || index - first_block_ >= blocks_.size()) {
    throw std::logic_error("block index outside the image");
  }
  return blocks_[index - first_block_];
}

void BlockBasedImage::append(const AlignedBlock& block) {
  if (dropped_ + blocks_.size() >= capacity_) throw std::logic_error("capacity should be set correctly");
  blocks_.push_back(block);
}

void BlockBasedImage::drop_before(std::uint32_t index) {
  if (index <= first_block_) return;
  // The count is clamped to the held blocks. An index past the end advances first_block_ only by
  // what was held; an index at or below first_block_ does nothing.
  const std::size_t n = std::min<std::size_t>(index - first_block_, blocks_.size());
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(n));
  first_block_ += static_cast<std::uint32_t>(n);
  dropped_ += static_cast<std::uint32_t>(n);
}

}  // namespace ostrel
