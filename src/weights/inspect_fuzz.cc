// libFuzzer target for the safetensors header checks: any bytes as the header
// text of a file whose data part is as long as the input once more. Built with
// ZUB_FUZZ; its corpus is testdata/inspect/ (header texts whose tensors cover
// the data part exactly, and a few that fail).
#include <cstddef>
#include <cstdint>

#include "weights/inspect_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zub::Bytes header;
  zub::put_le<std::uint64_t>(header, size);
  header.insert(header.end(), data, data + size);
  const std::uint64_t file_size = header.size() + size;
  const auto model = weights::internal::check_header(std::move(header), file_size);
  if (model.ok()) {
    std::uint64_t at = 8 + size;
    for (const auto& t : model->tensors) {
      if (t.start != at) __builtin_trap();
      at += t.size;
    }
    if (at != file_size) __builtin_trap();
  }
  return 0;
}
