// libFuzzer target: arbitrary bytes pushed through the stream reader, whole and
// in two slices, with an output cap; nothing may crash or grow without bound.
#include <cstddef>
#include <cstdint>

#include "ostrel/structs/ostrel_file_reader.h"

namespace {

class CappedSink final : public ostrel::ByteSink {
 public:
  ostrel::Result<void> write_all(zub::ByteView bytes) override {
    if (size + bytes.size() > (1u << 22)) return ostrel::err_exit_code(ostrel::ExitCode::OsError, "full");
    size += bytes.size();
    return ostrel::ok();
  }
  std::size_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zub::ByteView input(data, size);
  ostrel::OstrelFileReader reader(ostrel::OstrelFeatures{});
  CappedSink sink;
  const std::size_t half = size / 2;
  if (!reader.process_buffer(input.first(half), false, sink).ok()) return 0;
  if (!reader.process_buffer(input.subspan(half), false, sink).ok()) return 0;
  for (int i = 0; i < 4; ++i) {
    auto r = reader.process_buffer({}, true, sink);
    if (!r.ok() || r.value()) break;
  }
  return 0;
}
