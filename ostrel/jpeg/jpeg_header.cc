/*
 * Parses the header segments before a scan into a JpegHeader, reading markers from a Cursor.
 * JpegHeader::parse reads one segment at a time, hands each body to the parser for its marker,
 * skips APPn and COM segments, and refuses the rest. It returns true right after an SOS segment,
 * with the cursor at the scan's entropy-coded data, or false at EOI or the end of the data. At
 * each SOS, complete_scan_header checks the frame and derives the MCU and block grid sizes. parse
 * never clears the header, so fields set by earlier segments stay until a later segment overwrites
 * them.
 */
#include "ostrel/jpeg/jpeg_header.h"

#include <cmath>

#include <fmt/format.h>

namespace ostrel {

namespace {

// Keeps the caller's location, so each refusal names the place that refused.
Result<void> refuse(std::string_view message, const SourceLocation& location = SourceLocation::current()) {
  return err_exit_code(ExitCode::UnsupportedJpeg, message, location);
}

std::uint32_t be16(zub::ByteView b, std::size_t at) { return (static_cast<std::uint32_t>(b[at]) << 8) | b[at + 1]; }

Result<void> parse_sof(JpegHeader& h, zub::ByteView body, std::uint8_t marker, const OstrelFeatures& features) {
  // A second SOF is refused, also across calls, because parse never resets jpeg_type.
  if (h.jpeg_type != JpegType::Unknown) return refuse("image cannot have multiple SOF blocks");
  h.jpeg_type = marker == 0xC2 ? JpegType::Progressive : JpegType::Sequential;
  if (body.size() < 6) return refuse("SOF too small");
  if (body[0] != 8) return refuse(fmt::format("{} bit data precision is not supported", body[0]));
  h.height = be16(body, 1);
  h.width = be16(body, 3);
  if (h.height == 0 || h.width == 0) return refuse("image dimensions can't be zero");
  if (h.height > features.max_jpeg_height || h.width > features.max_jpeg_width) {
    return refuse(fmt::format("image dimensions larger than {}x{}", features.max_jpeg_width, features.max_jpeg_height));
  }
  const unsigned count = body[5];
  if (count > 4) return refuse(fmt::format("image has {} components, max 4 are supported", count));
  h.component_count = count;
  for (unsigned c = 0; c < count; ++c) {
    const std::size_t at = 6 + 3 * c;
    if (at + 3 > body.size()) return refuse("SOF too small");
    ComponentInfo& info = h.components[c];
    info.component_id = body[at];
    const std::uint8_t sampling = body[at + 1];
    // A byte above 0x2F means a horizontal factor of 3 or more, so both factors are limited to
    // 0..2 here. A factor of 0 is refused later, in complete_scan_header.
    if (sampling > 0x2F || (sampling & 15) > 2) {
      return err_exit_code(ExitCode::SamplingBeyondTwoUnsupported, "Sampling type beyond to not supported");
    }
    info.h_sampling = sampling >> 4;
    info.v_sampling = sampling & 15;
    if (body[at + 2] > 3) return refuse("quantizationTableValue too big");
    info.quant_table_id = body[at + 2];
  }
  return ok();
}

Result<void> parse_dht(JpegHeader& h, zub::ByteView body, const OstrelFeatures& features) {
  std::size_t offset = 0;
  while (offset < body.size()) {
    const std::uint8_t table_byte = body[offset];
    // A byte that is not a valid class/id stops the loop short of the end, and that always ends in
    // the size mismatch below.
    if (table_byte > 0x1F || (table_byte & 15) > 3) break;
    // every count byte must be present before the counts are summed
    if (offset + 17 > body.size()) return refuse("SOF too small");
    const unsigned cls = table_byte >> 4;
    const unsigned id = table_byte & 15;
    // construct_from_segment sees the rest of the body and checks that the symbols are present.
    // The tree is built before anything is stored, so a refused table leaves the old one in place.
    const HuffCodes codes = OSTREL_TRY(HuffCodes::construct_from_segment(body.subspan(offset + 1)));
    h.huffman_trees[cls][id] = OSTREL_TRY(HuffTree::construct_hufftree(codes, features.tolerate_bad_huffman_tables));
    h.huffman_codes[cls][id] = codes;
    h.huffman_defined[cls][id] = true;
    std::size_t symbols = 0;
    for (unsigned i = 1; i <= 16; ++i) symbols += body[offset + i];
    // For example, counts summing to 12 take 1 + 16 + 12 = 29 bytes.
    offset += 17 + symbols;
  }
  if (offset != body.size()) return refuse("size mismatch in dht marker");
  return ok();
}

Result<void> parse_dqt(JpegHeader& h, zub::ByteView body, const OstrelFeatures& features) {
  std::size_t offset = 0;
  while (offset < body.size()) {
    const std::uint8_t table_byte = body[offset];
    if (table_byte >= 0x20 || (table_byte & 15) > 3) return refuse("DQT has invalid index");
    const bool wide = (table_byte >> 4) == 1;
    // Precision 1 means 16-bit entries: 1 + 64 × 2 = 129 bytes; otherwise 1 + 64 = 65.
    const std::size_t size = wide ? 129 : 65;
    if (offset + size > body.size()) return refuse("SOF too small");
    auto& table = h.quant_tables[table_byte & 15];
    for (unsigned k = 0; k < 64; ++k) {
      const std::uint16_t v = wide ? static_cast<std::uint16_t>(be16(body, offset + 1 + 2 * k))
                                   : body[offset + 1 + k];
      if (v == 0) {
        if (features.reject_zero_dqt) {
          return err_exit_code(ExitCode::UnsupportedJpegWithZeroIdct0, "DQT has zero value");
        }
        // Without reject_zero_dqt, a zero stops the copy, and the later entries keep whatever the
        // table held before.
        break;
      }
      table[k] = v;
    }
    offset += size;
  }
  if (offset != body.size()) return refuse("size mismatch in dqt marker");
  return ok();
}

Result<void> parse_sos(JpegHeader& h, zub::ByteView body) {
  if (body.empty()) return refuse("SOF too small");
  const unsigned count = body[0];
  if (count == 0) return refuse("zero components in scan");
  if (count > h.component_count) {
    return refuse(fmt::format("{} components in scan, only {} are allowed", count, h.component_count));
  }
  h.scan_component_count = count;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t at = 1 + 2 * i;
    if (at + 2 > body.size()) return refuse("SOF too small");
    // found starts at component_count as a not-found mark. Ids are matched against the frame's
    // components in order, so with duplicate ids the first one wins.
    unsigned found = h.component_count;
    for (unsigned c = 0; c < h.component_count; ++c) {
      if (h.components[c].component_id == body[at]) {
        found = c;
        break;
      }
    }
    if (found == h.component_count) return refuse("component id mismatch in start-of-scan");
    h.scan_components[i] = static_cast<std::uint8_t>(found);
    const unsigned dc = body[at + 1] >> 4;
    const unsigned ac = body[at + 1] & 15;
    if (dc > 3 || ac > 3) return refuse("huffman table number mismatch");
    // The table choices are stored on the component itself, so they stay after this scan unless a
    // later SOS names the component again.
    h.components[found].dc_table_id = static_cast<std::uint8_t>(dc);
    h.components[found].ac_table_id = static_cast<std::uint8_t>(ac);
  }
  // Ss, Se and the Ah/Al byte follow the component list.
  const std::size_t at = 1 + 2 * count;
  if (at + 3 > body.size()) return refuse("SOF too small");
  h.spectral_start = body[at];
  h.spectral_end = body[at + 1];
  h.approx_high = body[at + 2] >> 4;
  h.approx_low = body[at + 2] & 15;
  if (h.spectral_start > h.spectral_end || h.spectral_start > 63 || h.spectral_end > 63) {
    return refuse("spectral selection parameter out of range");
  }
  if (h.approx_high > 11 || h.approx_low > 11) return refuse("successive approximation parameter out of range");
  return ok();
}

std::uint32_t ceil_div(double num, double den) { return static_cast<std::uint32_t>(std::ceil(num / den)); }

Result<void> complete_scan_header(JpegHeader& h) {
  if (h.component_count == 0) return refuse("header contains incomplete information");
  if (h.jpeg_type == JpegType::Unknown) return refuse("header contains incomplete information (components)");
  for (unsigned c = 0; c < h.component_count; ++c) {
    const ComponentInfo& info = h.components[c];
    // A zero first entry counts as a missing table, because parse_dqt never stores a zero.
    if (info.h_sampling == 0 || info.v_sampling == 0 || h.quant_tables[info.quant_table_id][0] == 0) {
      return refuse("header contains incomplete information (components)");
    }
  }
  // parse may run again on the same header, so the maxima are recomputed from the components
  // alone.
  h.max_h_sampling = 0;
  h.max_v_sampling = 0;
  for (unsigned c = 0; c < h.component_count; ++c) {
    h.max_h_sampling = std::max(h.max_h_sampling, h.components[c].h_sampling);
    h.max_v_sampling = std::max(h.max_v_sampling, h.components[c].v_sampling);
  }
  // Example: 100 × 50 pixels with luma 2×2 and chroma 1×1 gives 7 × 4 MCUs of 16 × 16 pixels.
  h.mcuv = ceil_div(h.height, 8.0 * h.max_v_sampling);
  h.mcuh = ceil_div(h.width, 8.0 * h.max_h_sampling);
  h.mcu_count = h.mcuh * h.mcuv;
  for (unsigned c = 0; c < h.component_count; ++c) {
    ComponentInfo& info = h.components[c];
    info.blocks_per_mcu = info.h_sampling * info.v_sampling;
    // Padded counts cover whole MCUs: in the example above, luma gets 14 × 8 blocks and chroma 7 ×
    // 4.
    info.padded_block_rows = h.mcuv * info.v_sampling;
    info.padded_block_cols = h.mcuh * info.h_sampling;
    info.padded_block_count = info.padded_block_rows * info.padded_block_cols;
    // Image counts cover only the pixels: luma gets ceil(200 / 16) = 13 columns and ceil(100 / 16)
    // = 7 rows, while chroma gets 7 × 4.
    info.image_block_rows = ceil_div(static_cast<double>(info.v_sampling) * h.height, 8.0 * h.max_v_sampling);
    info.image_block_cols = ceil_div(static_cast<double>(info.h_sampling) * h.width, 8.0 * h.max_h_sampling);
    info.image_block_count = info.image_block_rows * info.image_block_cols;
    info.component_index = c;
  }
  return ok();
}

// Names the frame types that are refused as unsupported; returns nullptr for every other marker.
const char* refused_frame(std::uint8_t marker) {
  switch (marker) {
    case 0xC3: return "sof3 marker found, image is coded lossless";
    case 0xC5: return "sof5 marker found, image is coded diff. sequential";
    case 0xC6: return "sof6 marker found, image is coded diff. progressive";
    case 0xC7: return "sof7 marker found, image is coded diff. lossless";
    case 0xC9: return "sof9 marker found, image is coded arithm. sequential";
    case 0xCA: return "sof10 marker found, image is coded arithm. progressive";
    case 0xCB: return "sof11 marker found, image is coded arithm. lossless";
    case 0xCD: return "sof13 marker found, image is coded arithm. diff. sequential";
    case 0xCE: return "sof14 marker found, image is coded arithm. diff. progressive";
    case 0xCF: return "sof15 marker found, image is coded arithm. diff. lossless";
    default: return nullptr;
  }
}

}  // namespace

Result<bool> JpegHeader::parse(JpegHeader& h, Cursor& source, const OstrelFeatures& features) {
  for (;;) {
    // Running out of data at a segment boundary is not an error; it returns false, as EOI does.
    if (source.remaining() == 0) return false;
    const zub::ByteView lead = OSTREL_TRY(source.read_exact(1));
    // Each segment must begin at an FF. A fill FF before the marker is read as marker FF and ends
    // in a refusal.
    if (lead[0] != 0xFF) return refuse("invalid header encountered").take_error();
    const std::uint8_t marker = OSTREL_TRY(source.read_exact(1))[0];
    // EOI has no length field, so it ends the loop before a length is read.
    if (marker == 0xD9) return false;
    const zub::ByteView length_bytes = OSTREL_TRY(source.read_exact(2));
    const std::uint32_t length = be16(length_bytes, 0);
    if (length < 2) return refuse("segment is too short").take_error();
    // The body is read before the marker is checked, so a refusal leaves the cursor past the whole
    // segment.
    const zub::ByteView body = OSTREL_TRY(source.read_exact(length - 2));

    if (const char* refused = refused_frame(marker)) return refuse(refused).take_error();
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC2: OSTREL_TRY(parse_sof(h, body, marker, features)); break;
      case 0xC4: OSTREL_TRY(parse_dht(h, body, features)); break;
      case 0xDB: OSTREL_TRY(parse_dqt(h, body, features)); break;
      // DRI: the first two body bytes are the restart interval, and any further bytes are ignored.
      case 0xDD:
        if (body.size() < 2) return refuse("SOF too small").take_error();
        h.restart_interval = static_cast<std::uint16_t>(be16(body, 0));
        break;
      case 0xDA:
        OSTREL_TRY(parse_sos(h, body));
        OSTREL_TRY(complete_scan_header(h));
        // The cursor now sits at the first byte of the scan's entropy-coded data.
        return true;
      // SOI is refused here, so the start position must lie past it.
      case 0xD8: return refuse("soi marker found out of place").take_error();
      default:
        if (marker >= 0xD0 && marker <= 0xD7) return refuse("rst marker found out of place").take_error();
        // APP0 to APP15 and COM are skipped; their bodies have already been read past.
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) break;
        return refuse(fmt::format("unknown marker found: FF {:X}", marker)).take_error();
    }
  }
}

Result<void> JpegHeader::verify_huffman_table(bool check_dc, bool check_ac) const {
  // Only the components of the current scan are checked, each through the table ids its SOS set.
  for (unsigned i = 0; i < scan_component_count; ++i) {
    const unsigned c = scan_components[i];
    if (check_dc && !huffman_defined[0][components[c].dc_table_id]) {
      return refuse(fmt::format("DC huffman table missing for component {}", c));
    }
    if (check_ac && !huffman_defined[1][components[c].ac_table_id]) {
      return refuse(fmt::format("AC huffman table missing for component {}", c));
    }
  }
  return ok();
}

Result<ParseSegmentResult> read_header_segments(zub::ByteView bytes, std::size_t start, JpegHeader& header,
                                                const OstrelFeatures& features) {
  // A start equal to the size is allowed: parse then finds no data and returns false with 0 bytes
  // consumed.
  if (start > bytes.size()) return err_exit_code(ExitCode::UnsupportedJpeg, "invalid header encountered");
  Cursor cursor{bytes, start};
  const bool has_scan = OSTREL_TRY(JpegHeader::parse(header, cursor, features));
  // The count is of bytes consumed from start, through the end of the SOS segment when has_scan is
  // true.
  return ParseSegmentResult{cursor.pos - start, has_scan};
}

}  // namespace ostrel
