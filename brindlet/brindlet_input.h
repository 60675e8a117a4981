// A read position over a stream's plain text; the match-finder emulation reads
// at and after it and looks back into earlier bytes (history included).
#pragma once

#include <cstddef>
#include <cstdint>

#include "brindlet/plain_text.h"

namespace brindlet {

class BrindletInput {
 public:
  BrindletInput(const PlainText& text, std::size_t pos) : text_(&text), pos_(pos) {}

  const PlainText& plain_text() const { return *text_; }
  std::size_t pos() const { return pos_; }
  void advance(std::size_t n) { pos_ += n; }
  std::size_t size() const { return text_->data.size(); }
  std::size_t remaining() const { return text_->data.size() - pos_; }
  // Plain-text bytes of the stream before pos (0 at the stream's first byte).
  std::int64_t stream_pos() const {
    return static_cast<std::int64_t>(text_->pos_offset) + static_cast<std::int64_t>(pos_) -
           static_cast<std::int64_t>(text_->prefix_length);
  }
  const std::uint8_t* data() const { return text_->data.data(); }
  const std::uint8_t* cur() const { return text_->data.data() + pos_; }

 private:
  const PlainText* text_;
  std::size_t pos_;
};

}  // namespace brindlet
