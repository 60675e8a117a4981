/*
 * Scans a buffer byte by byte for the first place where a DEFLATE stream starts and can be
 * analysed. Each position's two bytes are read little-endian and matched against zlib headers, the
 * gzip magic, a ZIP local header, or the letters "IH" or "ID" of a PNG chunk type. A match gives a
 * candidate data start, and a new BrindletStreamProcessor is tried there. The first candidate
 * whose analysis succeeds and yields more than kMinStreamBytes is returned with its processor, so
 * the caller can continue the analysis. A cut PNG chunk stops the scan with NeedMoreData instead.
 */
#include "brindlet/scan_deflate.h"

#include <cstring>

namespace brindlet {
namespace {

std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The data start of a gzip member at p, if its header lies within the buffer.
std::optional<std::size_t> gzip_data_start(zub::ByteView b, std::size_t p) {
  // r counts the bytes from p. The fixed header is 10 bytes and its method byte must be 8. Flag 4
  // adds a length-prefixed extra field, flags 8 and 16 each add a zero-terminated string, and flag
  // 2 adds a two-byte header CRC. Example: flags 8 with a name of 5 characters plus its terminator
  // gives a data start at p + 16.
  const std::size_t r = b.size() - p;
  if (r < 10 || b[p + 2] != 8) return std::nullopt;
  const std::uint8_t f = b[p + 3];
  std::size_t h = 10;
  if (f & 4) {
    if (r < 12) return std::nullopt;
    const std::size_t x = load_le16(&b[p + 10]);
    if (r - 12 < x) return std::nullopt;
    h = 12 + x;
  }
  for (const std::uint8_t bit : {std::uint8_t{8}, std::uint8_t{16}}) {
    if (!(f & bit)) continue;
    // Searches only the bytes left in the buffer; a missing terminator means the header is not
    // complete here.
    const void* zero = h < r ? std::memchr(&b[p + h], 0, r - h) : nullptr;
    if (!zero) return std::nullopt;
    h = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - &b[p]) + 1;
  }
  if (f & 2) {
    if (r - h < 2) return std::nullopt;
    h += 2;
  }
  return p + h;
}

// The data start of a deflated ZIP local entry at p.
std::optional<std::size_t> zip_data_start(zub::ByteView b, std::size_t p) {
  const std::size_t r = b.size() - p;
  // A 30-byte fixed header, the compression method at offset 8 (must be 8) and the name and extra
  // lengths at 26 and 28. Example: name 5 and extra 0 start the data at p + 35.
  if (r < 30 || std::memcmp(&b[p], "PK\x03\x04", 4) != 0) return std::nullopt;
  const std::size_t name = load_le16(&b[p + 26]), extra = load_le16(&b[p + 28]);
  if (r < 30 + name + extra || load_le16(&b[p + 8]) != 8) return std::nullopt;
  return p + 30 + name + extra;
}

// Analyses from start with a new processor. It keeps the candidate only if it succeeds and yields
// more than kMinStreamBytes of plain text. The processor is kept in the result so that the
// stream's later pieces go on from its state.
std::optional<FoundStream> try_deflate(zub::ByteView b, std::size_t start, std::uint64_t limit, bool verify) {
  auto processor = std::make_unique<BrindletStreamProcessor>(limit, verify);
  auto result = processor->decompress(b.subspan(start));
  if (!result.ok() || processor->plain_text().piece_length() <= kMinStreamBytes) return std::nullopt;
  FoundStream f;
  f.start = start;
  f.end = start + result->compressed_size;
  f.result = std::move(result).value();
  f.processor = std::move(processor);
  return f;
}

}  // namespace

ScanResult find_deflate_stream(zub::ByteView b, std::uint64_t limit, bool verify) {
  const std::size_t n = b.size();
  // p + 1 < n keeps both bytes of load_le16 inside the buffer.
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const std::uint16_t v = load_le16(&b[p]);
    std::optional<FoundStream> found;
    switch (v) {
      case 0x0178:
      case 0x5E78:
      case 0x9C78:
      case 0xDA78:
        found = try_deflate(b, p + 2, limit, verify);
        break;
      case 0x8B1F:
        if (const auto start = gzip_data_start(b, p)) found = try_deflate(b, *start, limit, verify);
        break;
      case 0x4B50:
        if (const auto start = zip_data_start(b, p)) found = try_deflate(b, *start, limit, verify);
        break;
      case 0x4849:  // "IH": an image header whose chunk is cut off waits for more input
        // The chunk begins with its 4-byte length, 4 bytes before "IH". If fewer than 21 bytes
        // remain from there, the whole scan stops and asks for more data, even if a later
        // candidate exists.
        if (p >= 4 && n - (p - 4) < 21) return {ScanOutcome::NeedMoreData, std::nullopt};
        break;
      case 0x4449: {  // "ID"
        if (p < 4) break;
        // A PNG run is parsed from the chunk's length field. A short read asks for more input; any
        // other error skips this position.
        auto run = parse_idat(b, p - 4);
        if (!run.ok()) {
          if (run.error().exit_code() == ExitCode::ShortRead) return {ScanOutcome::NeedMoreData, std::nullopt};
          break;
        }
        if (run->contents.run_length <= kMinStreamBytes) break;
        auto processor = std::make_unique<BrindletStreamProcessor>(limit, verify);
        auto result = processor->decompress(run->deflate);
        // The deflate data must be used up exactly by the analysis, or the run is skipped.
        if (!result.ok() || result->compressed_size != run->deflate.size()) break;
        FoundStream f;
        f.start = p - 4;
        f.end = f.start + run->contents.run_length;
        f.result = std::move(result).value();
        f.processor = std::move(processor);
        f.idat = std::move(run->contents);
        found = std::move(f);
        break;
      }
      default:
        break;
    }
    if (found) return {ScanOutcome::StreamFound, std::move(found)};
  }
  return {ScanOutcome::NothingFound, std::nullopt};
}

}  // namespace brindlet
