// The checks of the libFuzzer targets, shared with the test that replays their
// seeds. Each aborts on a broken invariant; errors are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brindlet/deflate/deflate_reader.h"
#include "brindlet/deflate/deflate_writer.h"
#include "brindlet/stream_processor.h"

namespace brindlet::fuzz {

// Whatever the reader accepts is written back bit for bit.
inline void check_deflate_reader(const std::uint8_t* data, std::size_t size) {
  const zub::ByteView bytes(data, size);
  BitReader br;
  InputCursor in{bytes, 0};
  PlainText text;
  DeflateWriter w;
  for (int blocks = 0; blocks < 10000; ++blocks) {
    auto block = DeflateBlockReader::read_block(br, in, text, 1 << 24);
    if (!block.ok()) return;
    if (!w.encode_block(*block).ok()) std::abort();
    if (block->last) break;
  }
  w.flush_whole_bytes();
  if (w.pending_bits() == 0) {
    const zub::Bytes& out = w.output();
    if (out.size() > in.pos) std::abort();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] != data[i]) std::abort();
    }
  }
}

// Re-creation from any reconstruction data over a fixed text fails cleanly or
// stays within its output budget.
inline void check_recreation(const std::uint8_t* data, std::size_t size) {
  static const zub::Bytes text = [] {
    zub::Bytes t;
    for (int i = 0; i < 20000; ++i) t.push_back(static_cast<std::uint8_t>("the quick brown fox "[i % 20] + (i / 3000)));
    return t;
  }();
  RecreateStreamProcessor p;
  auto r = p.recompress(text, zub::ByteView(data, size), 1 << 20);
  if (r.ok() && r->bytes.size() > (1u << 20) + 65536 + 8) std::abort();
}

}  // namespace brindlet::fuzz
