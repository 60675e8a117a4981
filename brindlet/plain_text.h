// The inflated text of one DEFLATE stream as the component holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace brindlet {

// `data` is up to 32 KiB of history from earlier pieces of the same stream, then
// the current piece's text. The stream position of data[i] is
// pos_offset + i - prefix_length.
struct PlainText {
  zub::Bytes data;
  std::size_t prefix_length = 0;  // history bytes at the front of data
  std::uint64_t pos_offset = 0;   // stream bytes produced by earlier pieces

  // Text of the current piece (after the history).
  std::size_t piece_length() const { return data.size() - prefix_length; }
};

}  // namespace brindlet
