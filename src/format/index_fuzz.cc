// libFuzzer target: decode arbitrary bytes as an index segment of any version,
// as full segments and chained onto what decoded. Built with ZUB_FUZZ; its
// corpus is testdata/index/, replayed in every build.
#include <cstddef>
#include <cstdint>

#include "format/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t version = static_cast<std::uint16_t>(data[0] % 8);
  const zub::ByteView bytes(data + 1, size - 1);
  auto full = format::Index::decode_onto(bytes, version, std::nullopt);
  if (full.ok()) {
    // Whatever decodes must encode and decode again to the same index.
    const zub::Bytes again = format::Index::encode_part(*full, 3, std::nullopt);
    auto back = format::Index::decode_onto(again, 7, std::nullopt);
    if (!back.ok() || !(*back == *full)) __builtin_trap();
    (void)format::Index::decode_onto(bytes, 7, std::move(full).value());
  }
  (void)format::Index::chain_link(bytes, version);
  return 0;
}
