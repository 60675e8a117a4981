// The checks of the libFuzzer targets, shared with the test that replays their
// seeds. Each aborts on a broken invariant; errors are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brindlet/deflate/deflate_reader.h"
#include "brindlet/deflate/deflate_writer.h"
#include "brindlet/container_processor.h"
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

// The container decoder stays within its sink's cap, and a container fed in
// pieces decodes as it does whole.
inline void check_container(const std::uint8_t* data, std::size_t size) {
  class Sink final : public OutputSink {
   public:
    zub::Result<void> write_all(zub::ByteView d) override {
      if (d.size() > remaining()) return zub::Error::invalid_data("transform output exceeds limit");
      bytes.insert(bytes.end(), d.begin(), d.end());
      return {};
    }
    std::uint64_t remaining() const override { return (1u << 20) - bytes.size(); }
    zub::Bytes bytes;
  };
  auto decode = [&](std::size_t piece) -> std::optional<zub::Bytes> {
    RecreateContainerProcessor p;
    Sink sink;
    for (std::size_t at = 0; at < size; at += piece) {
      if (!p.process_buffer(zub::ByteView(data + at, std::min(piece, size - at)), false, sink, 1 << 20).ok())
        return std::nullopt;
    }
    for (int calls = 0;; ++calls) {
      auto r = p.process_buffer({}, true, sink, UINT64_MAX);
      if (!r.ok()) return std::nullopt;
      if (*r) break;
      if (calls > 4) std::abort();  // the finishing call drains everything
    }
    if (sink.bytes.size() > (1u << 20)) std::abort();
    return std::move(sink.bytes);
  };
  const auto whole = decode(size == 0 ? 1 : size);
  const auto split = decode(1 + size % 7);
  if (whole.has_value() != split.has_value() || (whole && *whole != *split)) std::abort();
}

}  // namespace brindlet::fuzz
