// libFuzzer target: re-creation from arbitrary reconstruction data over a fixed
// plain text fails cleanly or gives bounded output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brindlet/stream_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet;
  static const zub::Bytes text = [] {
    zub::Bytes t;
    for (int i = 0; i < 20000; ++i) t.push_back(static_cast<std::uint8_t>("the quick brown fox "[i % 20] + (i / 3000)));
    return t;
  }();
  RecreateStreamProcessor p;
  auto r = p.recompress(text, zub::ByteView(data, size), 1 << 20);
  if (r.ok() && r->bytes.size() > (1u << 20) + 65536 + 8) std::abort();
  return 0;
}
