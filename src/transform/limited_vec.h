// LimitedVec: the output buffer of every transform encoder and decoder.
//
// The entry that creates it chooses the cap (the input length for the JPEG
// encoder, the original length for decoders, 512 MiB for the DEFLATE re-creation
// encoder), so hostile stored bytes can never make a component write more than
// the entry allows. The writing component owns the buffer while it runs; the
// entry takes `bytes` out when the component has finished.
#pragma once

#include <cstddef>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace transform {

struct LimitedVec {
  explicit LimitedVec(std::size_t cap) : limit(cap) {}

  // Everything written so far.
  zub::Bytes bytes;
  // The cap on bytes.size().
  std::size_t limit;

  // Appends all of `data`, or nothing: a write that would pass `limit` fails with
  // invalid data "transform output exceeds limit" and leaves `bytes` as it was.
  // An empty write always succeeds.
  zub::Result<void> write_all(zub::ByteView data);

  // Takes the bytes out, leaving the buffer empty.
  zub::Bytes take() { return std::exchange(bytes, {}); }
};

}  // namespace transform
