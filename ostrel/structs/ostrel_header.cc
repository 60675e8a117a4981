/*
 * Writes and reads the ostrel container header: a fixed little-endian record with magic, type,
 * flags, sizes and revision, then a deflated run of tagged sections and the "CMP" marker. The
 * sections carry the stored JPEG header, padding bit, partition handoffs, restart counts, excess
 * restart markers, early-end bounds and trailing bytes. The reader inflates them under a cap
 * derived from the original size and parses them in any order after the leading HDR. It then
 * reparses the stored JPEG header up to its first scan, and checks and clamps the partition
 * records before later steps size anything from them.
 */
#include "ostrel/structs/ostrel_header.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

#include "ostrel/jpeg/cursor.h"
#include "util/bytes.h"

namespace ostrel {
namespace {

void put_u16(zub::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(zub::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(zub::Bytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }
// A blob is a 3-byte tag, a 4-byte little-endian length and the body; HDR, FRS and GRB are read
// back with that length.
void put_blob(zub::Bytes& out, std::string_view tag, zub::ByteView body) {
  put_tag(out, tag);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

Result<zub::Bytes> deflate_level6(const zub::Bytes& in) {
  // compressBound gives room for any result, so compress2 cannot run out of output; the buffer is
  // then shrunk to the real size.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  zub::Bytes out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK) {
    return err_exit_code(ExitCode::OsError, "header sections could not be compressed");
  }
  out.resize(size);
  return out;
}

// Inflates at most `cap` bytes; data that stops before the zlib end counts as the
// end of the sections (a section cut there then fails as a short read).
Result<zub::Bytes> inflate_capped(zub::ByteView in, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return err_exit_code(ExitCode::OsError, "inflate could not be set up");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  zub::Bytes out;
  std::uint8_t buffer[32768];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR is tolerated because it only means no progress was possible, such as input
    // ending before the zlib end.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      IoError e;
      e.kind = zub::ErrorKind::InvalidData;
      e.text = "corrupt deflate stream";
      return from_io(std::move(e));
    }
    const std::size_t got = sizeof buffer - z.avail_out;
    // Checked before appending, so the output never exceeds the cap.
    if (out.size() + got > cap) {
      inflateEnd(&z);
      return err_exit_code(ExitCode::BadOstrelFile, "Too big compressed header");
    }
    out.insert(out.end(), buffer, buffer + got);
    // Stopping on Z_BUF_ERROR, or when a pass produced nothing with no input left, ends the loop
    // on cut-off data instead of repeating it.
    if (rc == Z_BUF_ERROR || (got == 0 && z.avail_in == 0)) break;
  }
  inflateEnd(&z);
  return out;
}

std::uint32_t le32(zub::ByteView b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// A cursor with fewer than four bytes left makes this fail.
Result<std::uint32_t> read_u32(Cursor& c) { return le32(OSTREL_TRY(c.read_exact(4))); }

}  // namespace

Result<void> OstrelHeader::write_ostrel_header(ByteSink& out, bool wrap16_shared_edges, bool wrap16_dc_edges) const {
  const ReconstructionInfo& r = reconstruction;
  zub::Bytes sections;
  put_blob(sections, "HDR", r.header_bytes);
  put_tag(sections, "P0D");
  sections.push_back(r.padding_bit.value_or(0));
  put_tag(sections, "HH");
  // The record count sits where a third tag byte would be, so the reader sees "HH" plus the count
  // as one 3-byte tag. The count is stored in a single byte.
  sections.push_back(static_cast<std::uint8_t>(thread_handoffs.size()));
  // Each record takes 16 bytes: 2 for the first row, 4 for the scan length, the partial byte, its
  // bit count, three 2-byte DC predictors and 2 zero bytes that the reader skips.
  for (const ThreadHandoff& h : thread_handoffs) {
    put_u16(sections, static_cast<std::uint16_t>(h.first_luma_row));
    put_u32(sections, h.scan_length);
    sections.push_back(h.partial_byte);
    sections.push_back(h.partial_bit_count);
    for (int c = 0; c < 3; ++c) put_u16(sections, static_cast<std::uint16_t>(h.dc_predictors[c]));
    put_u16(sections, 0);
  }
  if (!r.restart_counts.empty()) {
    put_tag(sections, "CRS");
    put_u32(sections, static_cast<std::uint32_t>(r.restart_counts.size()));
    for (const std::uint32_t v : r.restart_counts) put_u32(sections, v);
  }
  if (!r.restart_errors.empty()) put_blob(sections, "FRS", r.restart_errors);
  if (r.ended_early) {
    put_tag(sections, "EEE");
    put_u32(sections, r.max_component);
    put_u32(sections, r.max_spectral_end);
    put_u32(sections, r.max_approx);
    for (const std::uint32_t v : r.max_block_pos) put_u32(sections, v);
  }
  if (!r.trailing_bytes.empty()) put_blob(sections, "GRB", r.trailing_bytes);

  const zub::Bytes compressed = OSTREL_TRY(deflate_level6(sections));
  // Magic CF 84, version 1, 'X' for progressive or 'Z' for baseline, the partition count, three
  // zero bytes and "MS". The offsets must match those read_fixed_header reads.
  zub::Bytes fixed = {0xCF, 0x84, 0x01, static_cast<std::uint8_t>(jpeg_header.is_progressive() ? 'X' : 'Z'),
                      static_cast<std::uint8_t>(thread_handoffs.size()), 0, 0, 0, 'M', 'S'};
  put_u32(fixed, static_cast<std::uint32_t>(sections.size()));
  // Bit 7 marks the flags as present, bit 0 carries wrap16_shared_edges and bit 1 carries
  // wrap16_dc_edges.
  fixed.push_back(static_cast<std::uint8_t>(0x80 | (wrap16_shared_edges ? 1 : 0) | (wrap16_dc_edges ? 2 : 0)));
  fixed.push_back(format_version);
  fixed.insert(fixed.end(), revision.begin(), revision.end());
  put_u32(fixed, original_size);
  put_u32(fixed, static_cast<std::uint32_t>(compressed.size()));
  OSTREL_TRY(out.write_all(fixed));
  OSTREL_TRY(out.write_all(compressed));
  static constexpr std::uint8_t kCmp[] = {'C', 'M', 'P'};
  OSTREL_TRY(out.write_all(kCmp));
  return ok();
}

Result<void> OstrelHeader::read_compressed_ostrel_header(zub::ByteView compressed, const OstrelFeatures& features) {
  if (compressed.size() > features.max_jpeg_file_size) {
    return err_exit_code(ExitCode::BadOstrelFile, "Too big compressed header");
  }
  if (original_size > features.max_jpeg_file_size) {
    return err_exit_code(ExitCode::BadOstrelFile,
                         "Only support images < " + std::to_string(features.max_jpeg_file_size / 1048576) + " megs");
  }
  // Every section of an intact stream is smaller than the file it rebuilds, so the
  // inflated size is capped by the original size rather than by stored counts.
  const zub::Bytes data = OSTREL_TRY(inflate_capped(compressed, 2 * std::uint64_t{original_size} + 65536));
  Cursor c{data, 0};
  ReconstructionInfo& r = reconstruction;
  // HDR must come first; every other section may follow in any order.
  const zub::ByteView hdr = OSTREL_TRY(c.read_exact(3));
  if (std::memcmp(hdr.data(), "HDR", 3) != 0) return err_exit_code(ExitCode::BadOstrelFile, "HDR marker not found");
  const std::uint32_t header_length = OSTREL_TRY(read_u32(c));
  const zub::ByteView header_view = OSTREL_TRY(c.read_exact(header_length));
  r.header_bytes.assign(header_view.begin(), header_view.end());
  // FF D9 serves as the trailing bytes until a GRB section replaces them.
  if (r.trailing_bytes.empty()) r.trailing_bytes = {0xFF, 0xD9};

  // One or two bytes left after the last section are ignored.
  while (c.remaining() >= 3) {
    const zub::ByteView tag = OSTREL_TRY(c.read_exact(3));
    if (std::memcmp(tag.data(), "P0D", 3) == 0) {
      r.padding_bit = OSTREL_TRY(c.read_exact(1))[0];
    } else if (std::memcmp(tag.data(), "CRS", 3) == 0) {
      r.restart_counts_present = true;
      const std::uint32_t n = OSTREL_TRY(read_u32(c));
      // The count is checked against the remaining bytes first, so a huge count fails as a short
      // read instead of growing the vector.
      if (c.remaining() / 4 < n) return from_io(IoError::short_read());
      for (std::uint32_t i = 0; i < n; ++i) r.restart_counts.push_back(OSTREL_TRY(read_u32(c)));
    } else if (tag[0] == 'H' && tag[1] == 'H') {
      const std::uint8_t k = tag[2];
      std::vector<ThreadHandoff> records;
      for (unsigned i = 0; i < k; ++i) {
        const zub::ByteView b = OSTREL_TRY(c.read_exact(16));
        ThreadHandoff h;
        h.first_luma_row = static_cast<std::uint32_t>(b[0] | b[1] << 8);
        h.scan_length = le32(b.subspan(2, 4));
        h.partial_byte = b[6];
        h.partial_bit_count = b[7];
        if (h.partial_bit_count > 7) return err_exit_code(ExitCode::BadOstrelFile, "partial bit count out of range");
        for (int d = 0; d < 3; ++d) h.dc_predictors[d] = static_cast<std::int16_t>(b[8 + 2 * d] | b[9 + 2 * d] << 8);
        records.push_back(h);
      }
      // Within one HH group, each record ends where the next begins; the last record's end is set
      // after clamping.
      for (std::size_t i = 0; i + 1 < records.size(); ++i) records[i].end_luma_row = records[i + 1].first_luma_row;
      thread_handoffs.insert(thread_handoffs.end(), records.begin(), records.end());
      // Records from several HH groups accumulate, and the total is limited by kMaxPartitions.
      if (thread_handoffs.size() > kMaxPartitions) {
        return err_exit_code(ExitCode::BadOstrelFile, "more partitions than a stream can address");
      }
    } else if (std::memcmp(tag.data(), "FRS", 3) == 0 || std::memcmp(tag.data(), "GRB", 3) == 0) {
      const std::uint32_t n = OSTREL_TRY(read_u32(c));
      const zub::ByteView body = OSTREL_TRY(c.read_exact(n));
      // FRS bodies append to the excess restart markers; GRB replaces the trailing bytes.
      if (tag[0] == 'F') {
        r.restart_errors.insert(r.restart_errors.end(), body.begin(), body.end());
      } else {
        r.trailing_bytes.assign(body.begin(), body.end());
      }
    } else if (std::memcmp(tag.data(), "EEE", 3) == 0) {
      r.max_component = OSTREL_TRY(read_u32(c));
      r.max_spectral_end = OSTREL_TRY(read_u32(c));
      // The stored value must fit in a byte, or reading fails.
      r.max_approx = OSTREL_TRY(checked_cast<std::uint8_t>(OSTREL_TRY(read_u32(c))));
      for (std::uint32_t& v : r.max_block_pos) v = OSTREL_TRY(read_u32(c));
      r.ended_early = true;
    } else {
      return err_exit_code(ExitCode::BadOstrelFile, "unknown data found");
    }
  }

  // The stored JPEG header is parsed from its start through the first scan; header_read_pos is
  // where the output resumes after that scan.
  const ParseSegmentResult parsed = OSTREL_TRY(read_header_segments(r.header_bytes, 0, jpeg_header, features));
  if (!parsed.has_scan) return err_exit_code(ExitCode::BadOstrelFile, "Jpeg does not contain scans");
  header_read_pos = parsed.consumed;
  r.truncation.init(jpeg_header);
  if (r.ended_early) r.truncation.set_truncation_bounds(jpeg_header, r.max_block_pos);

  // Partition bounds come from the stream: refuse what no encoder writes before
  // anything is sized from them.
  if (thread_handoffs.empty()) return err_exit_code(ExitCode::BadOstrelFile, "stream holds no partitions");
  // Rows must not decrease; equal first rows are accepted.
  for (std::size_t i = 1; i < thread_handoffs.size(); ++i) {
    if (thread_handoffs[i].first_luma_row < thread_handoffs[i - 1].first_luma_row) {
      return err_exit_code(ExitCode::BadOstrelFile, "partition rows are out of order");
    }
  }
  // Rows are clamped to the coded luma block rows, and the last partition always ends there.
  const std::uint32_t luma_rows = r.truncation.component_limits[0].coded_block_rows;
  for (ThreadHandoff& h : thread_handoffs) {
    h.first_luma_row = std::min(h.first_luma_row, luma_rows);
    h.end_luma_row = std::min(h.end_luma_row, luma_rows);
  }
  thread_handoffs.back().end_luma_row = luma_rows;

  if (r.ended_early) {
    const std::uint32_t trailing = OSTREL_TRY(checked_cast<std::uint32_t>(r.trailing_bytes.size()));
    const std::uint32_t read_pos = OSTREL_TRY(checked_cast<std::uint32_t>(header_read_pos));
    // Checked where the format would wrap: lengths that overrun the file are damage.
    std::uint64_t used = std::uint64_t{trailing} + read_pos + 2;
    for (std::size_t i = 0; i + 1 < thread_handoffs.size(); ++i) used += thread_handoffs[i].scan_length;
    if (used > original_size) {
      return err_exit_code(ExitCode::BadOstrelFile, "partition lengths exceed the original file size");
    }
    // This cannot wrap, since used is at most original_size; the last scan then gets at most the
    // rest, 1896 in the example above.
    const std::uint32_t rest = static_cast<std::uint32_t>(original_size - used);
    thread_handoffs.back().scan_length = std::min(thread_handoffs.back().scan_length, rest);
  }
  return ok();
}

}  // namespace ostrel
