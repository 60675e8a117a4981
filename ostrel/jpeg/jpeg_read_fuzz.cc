// libFuzzer: any bytes through the scan reader, and whatever it accepts back
// through the JPEG writer, as the stream reader would rebuild it.
#include <cstddef>
#include <cstdint>

#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/jpeg/jpeg_write.h"

// Feeds arbitrary bytes to read_jpeg_file and, when they are accepted, re-parses the stored header
// bytes. It then re-encodes every MCU row of each scan from the decoded images; failures are
// ignored, and only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  const zub::ByteView bytes(data, size);
  Cursor cursor{bytes, 0};
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto read = read_jpeg_file(cursor, *header, info, {});
  if (!read.ok()) return 0;
  auto stored = std::make_unique<JpegHeader>();
  // Headers are parsed again from info.header_bytes alone, starting at offset 0.
  auto first = read_header_segments(info.header_bytes, 0, *stored, {});
  if (!first.ok()) return 0;
  std::size_t at = first.value().consumed;
  // At most 64 scans are rebuilt, and a sequential file stops after its first.
  for (std::uint32_t scan = 0; scan < 64; ++scan) {
    BitWriter writer(1024);
    std::array<std::int16_t, 4> dc{};
    for (std::uint32_t row = 0; row < stored->mcuv; ++row) {
      // Predictors carry across rows; an error or a reported end stops the scan.
      auto done = recode_one_mcu_row(writer, row * stored->mcuh, dc, read.value().images, *stored, info, scan);
      if (!done.ok() || done.value()) break;
    }
    if (!stored->is_progressive()) break;
    auto next = read_header_segments(info.header_bytes, at, *stored, {});
    if (!next.ok() || !next.value().has_scan) break;
    at += next.value().consumed;
  }
  return 0;
}
