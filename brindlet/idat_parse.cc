/*
 * Walks a run of consecutive IDAT chunks, checks each chunk's CRC, and joins their data into one
 * zlib stream. It then splits that stream into the two header bytes, the raw DEFLATE body and the
 * trailing Adler-32. Each chunk's data length and the run's total byte span are kept, so the run
 * can be laid out again.
 */
#include "brindlet/idat_parse.h"

#include <zlib.h>

#include <cstring>

namespace brindlet {
namespace {

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool is_idat(const std::uint8_t* p) { return std::memcmp(p, "IDAT", 4) == 0; }

}  // namespace

std::uint32_t idat_crc(zub::ByteView data) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>("IDAT"), 4);
  // zlib takes at most 4 GiB - 1 per call; an IDAT chunk's data always fits
  return static_cast<std::uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

Result<IdatRun> parse_idat(zub::ByteView buffer, std::size_t chunk_start) {
  if (chunk_start > buffer.size()) return err_exit_code(ExitCode::InvalidIDat, "No IDAT chunk found");
  const std::uint8_t* c = buffer.data() + chunk_start;
  const std::uint64_t r = buffer.size() - chunk_start;
  // A full chunk frame (length, type and CRC, 12 bytes) must fit before the type is checked.
  if (r < 12 || !is_idat(c + 4)) return err_exit_code(ExitCode::InvalidIDat, "No IDAT chunk found");
  IdatRun run;
  std::uint64_t o = 0;
  while (o + 8 <= r && is_idat(c + o + 4)) {
    const std::uint32_t len = load_be32(c + o);
    // The whole chunk, 12 framing bytes plus len, must lie inside the buffer; the sum is taken in
    // 64 bits, so a huge len cannot wrap.
    if (o + len + 12 > r) return err_exit_code(ExitCode::ShortRead, "Need more png data");
    // a size of 0 would end the chunk-size list of the container
    if (len == 0) return err_exit_code(ExitCode::InvalidIDat, "Empty IDAT chunk");
    const zub::ByteView data(c + o + 8, len);
    if (idat_crc(data) != load_be32(c + o + 8 + len)) return err_exit_code(ExitCode::InvalidIDat, "CRC mismatch");
    run.deflate.insert(run.deflate.end(), data.begin(), data.end());
    run.contents.chunk_sizes.push_back(len);
    o += std::uint64_t{len} + 12;
    // ShortRead unless more than 8 bytes follow this chunk's CRC, so the loop can only end at a
    // visible chunk type other than IDAT.
    if (o + 8 >= r) return err_exit_code(ExitCode::ShortRead, "Need more png data");
  }
  run.contents.run_length = o;
  const std::size_t t = run.deflate.size();
  // Needs two header bytes and four Adler-32 bytes; e.g. 10 joined bytes give header [0..1],
  // DEFLATE [2..5] and Adler-32 [6..9].
  if (t < 6) return err_exit_code(ExitCode::InvalidIDat, "No IDAT data found");
  run.contents.zlib_header[0] = run.deflate[0];
  run.contents.zlib_header[1] = run.deflate[1];
  run.contents.adler32 = load_be32(run.deflate.data() + t - 4);
  run.deflate.resize(t - 4);
  run.deflate.erase(run.deflate.begin(), run.deflate.begin() + 2);
  return run;
}

}  // namespace brindlet
