#include "ostrel/jpeg/block_based_image.h"

#include <stdexcept>

namespace ostrel {

namespace {
const AlignedBlock kZeroBlock{};
}

BlockBasedImage BlockBasedImage::full(std::uint32_t block_width, std::uint32_t original_height) {
  BlockBasedImage image;
  image.block_width_ = block_width;
  image.original_height_ = original_height;
  image.capacity_ = block_width * original_height;
  image.blocks_.resize(image.capacity_);
  return image;
}

BlockBasedImage BlockBasedImage::for_append(std::uint32_t block_width, std::uint32_t original_height,
                                            std::uint32_t first_block, std::uint32_t capacity) {
  BlockBasedImage image;
  image.block_width_ = block_width;
  image.original_height_ = original_height;
  image.first_block_ = first_block;
  image.capacity_ = capacity;
  image.blocks_.reserve(capacity);
  return image;
}

const AlignedBlock& BlockBasedImage::get(std::uint32_t index) const {
  if (index < first_block_ || index - first_block_ >= blocks_.size()) return kZeroBlock;
  return blocks_[index - first_block_];
}

AlignedBlock& BlockBasedImage::at(std::uint32_t index) {
  if (index < first_block_ || index - first_block_ >= blocks_.size()) {
    throw std::logic_error("block index outside the image");
  }
  return blocks_[index - first_block_];
}

void BlockBasedImage::append(const AlignedBlock& block) {
  if (blocks_.size() >= capacity_) throw std::logic_error("capacity should be set correctly");
  blocks_.push_back(block);
}

}  // namespace ostrel
