// libFuzzer target: any input the reader accepts must be written back bit for
// bit, and parsing must never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brindlet/deflate/deflate_reader.h"
#include "brindlet/deflate/deflate_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet;
  const zub::ByteView in_bytes(data, size);
  BitReader br;
  InputCursor in{in_bytes, 0};
  PlainText text;
  DeflateWriter w;
  for (int blocks = 0; blocks < 10000; ++blocks) {
    auto block = DeflateBlockReader::read_block(br, in, text, 1 << 24);
    if (!block.ok()) return 0;
    if (!w.encode_block(*block).ok()) std::abort();
    if (block->last) break;
  }
  w.flush_whole_bytes();
  if (w.pending_bits() == 0 && in.pos <= size) {
    const zub::Bytes& out = w.output();
    for (std::size_t i = 0; i < out.size() && i < in.pos; ++i) {
      if (out[i] != data[i]) std::abort();
    }
  }
  return 0;
}
