/*
 * Checks JpegHeader::parse and read_header_segments against marker streams built byte by byte.
 * Small builders assemble each segment, and parse() runs the parser over a Cursor and reduces its
 * result to an Outcome. The tests cover each refusal with its exit code and first message line,
 * the inputs that end without a scan, the geometry and scan fields of one progressive header, size
 * and sampling limits, the zero-entry quantisation switch, and reading stored header bytes from
 * several offsets.
 */
#include "ostrel/jpeg/jpeg_header.h"

#include <gtest/gtest.h>

#include <optional>

namespace ostrel {
namespace {

// The big-endian length counts its own two bytes, so an empty body gives FF marker 00 02.
zub::Bytes segment(std::uint8_t marker, const zub::Bytes& body) {
  zub::Bytes out = {0xFF, marker, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                    static_cast<std::uint8_t>(body.size() + 2)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

zub::Bytes sof(std::uint8_t marker, unsigned width, unsigned height, const zub::Bytes& components) {
  // T.81 frame order: precision 8, then height before width; the component count is taken as the
  // number of triples (id, sampling byte with horizontal in the high nibble, quantisation table
  // id).
  zub::Bytes body = {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                     static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                     static_cast<std::uint8_t>(components.size() / 3)};
  body.insert(body.end(), components.begin(), components.end());
  return segment(marker, body);
}

zub::Bytes dqt(std::uint8_t id, std::uint8_t value, int zero_at = -1) {
  // The first byte is precision in the high nibble over the table id; all 64 entries are `value`
  // except the one at `zero_at`, and the default -1 zeroes none.
  zub::Bytes body = {id};
  for (int k = 0; k < 64; ++k) body.push_back(k == zero_at ? 0 : value);
  return segment(0xDB, body);
}

// DC table 0 and AC table 0 with a few short codes.
zub::Bytes dht() {
  // Counts for code lengths 1 to 16 follow the class/id byte: here one code of length 2, for
  // symbol 0x00.
  zub::Bytes body = {0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  // Class 1 id 0: two codes of length 2, for symbols 0x00 and 0x01.
  zub::Bytes ac = {0x10, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
  body.insert(body.end(), ac.begin(), ac.end());
  return segment(0xC4, body);
}

zub::Bytes sos(const zub::Bytes& components, std::uint8_t ss = 0, std::uint8_t se = 63, std::uint8_t a = 0) {
  // The count is the number of (component id, table byte) pairs; the table byte holds the DC id
  // high and the AC id low, and `a` holds Ah high and Al low.
  zub::Bytes body = {static_cast<std::uint8_t>(components.size() / 2)};
  body.insert(body.end(), components.begin(), components.end());
  body.insert(body.end(), {ss, se, a});
  return segment(0xDA, body);
}

zub::Bytes join(std::initializer_list<zub::Bytes> parts) {
  zub::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One component, id 1, sampling 1x1, quantisation table 0.
const zub::Bytes kGray = {1, 0x11, 0};

struct Outcome {
  bool ok;
  bool has_scan = false;
  ExitCode code = ExitCode::UnsupportedJpeg;
  std::string message;
};

Outcome parse(const zub::Bytes& bytes, JpegHeader& header, const OstrelFeatures& features = {}) {
  Cursor cursor{bytes, 0};
  auto r = JpegHeader::parse(header, cursor, features);
  if (r.ok()) return {true, r.value(), ExitCode::UnsupportedJpeg, ""};
  const std::string& m = r.error().message();
  // Keeps only the text before the first newline, so cases compare just the headline of the
  // message.
  return {false, false, r.error().exit_code(), m.substr(0, m.find('\n'))};
}

TEST(JpegHeaderTest, Refusals) {
  struct Case {
    std::string name;
    zub::Bytes bytes;
    ExitCode code;
    std::string message;
  };
  // A complete frame with quantisation table 0 and Huffman tables DC 0 and AC 0, so each scan case
  // below fails only on its own scan bytes.
  const zub::Bytes good_frame = join({dqt(0, 1), sof(0xC0, 16, 16, kGray), dht()});
  // No stream starts with FF D8: the parser works from the segments after the start of image,
  // which is why an FF D8 is refused as out of place. Short DRI, DQT, DHT and SOS bodies share the
  // "SOF too small" message.
  const std::vector<Case> cases = {
      {"not a marker", {0x00, 0xD8}, ExitCode::UnsupportedJpeg, "invalid header encountered"},
      {"fill bytes", {0xFF, 0xFF, 0x00, 0x02}, ExitCode::UnsupportedJpeg, "unknown marker found: FF FF"},
      {"C8", segment(0xC8, {}), ExitCode::UnsupportedJpeg, "unknown marker found: FF C8"},
      {"short length", {0xFF, 0xE0, 0x00, 0x01}, ExitCode::UnsupportedJpeg, "segment is too short"},
      {"cut body", {0xFF, 0xE0, 0x00, 0x10, 1, 2}, ExitCode::ShortRead, "failed to fill whole buffer"},
      {"cut marker", {0xFF}, ExitCode::ShortRead, "failed to fill whole buffer"},
      {"lossless", segment(0xC3, {}), ExitCode::UnsupportedJpeg, "sof3 marker found, image is coded lossless"},
      {"sof5", segment(0xC5, {}), ExitCode::UnsupportedJpeg, "sof5 marker found, image is coded diff. sequential"},
      {"sof11", segment(0xCB, {}), ExitCode::UnsupportedJpeg, "sof11 marker found, image is coded arithm. lossless"},
      {"sof15", segment(0xCF, {}), ExitCode::UnsupportedJpeg,
       "sof15 marker found, image is coded arithm. diff. lossless"},
      {"rst", segment(0xD3, {}), ExitCode::UnsupportedJpeg, "rst marker found out of place"},
      {"soi", {0xFF, 0xD8, 0x00, 0x02}, ExitCode::UnsupportedJpeg, "soi marker found out of place"},
      {"two frames", join({sof(0xC0, 8, 8, kGray), sof(0xC2, 8, 8, kGray)}), ExitCode::UnsupportedJpeg,
       "image cannot have multiple SOF blocks"},
      {"short frame", segment(0xC0, {8, 0, 8, 0, 8}), ExitCode::UnsupportedJpeg, "SOF too small"},
      {"12 bit", segment(0xC1, {12, 0, 8, 0, 8, 1, 1, 0x11, 0}), ExitCode::UnsupportedJpeg,
       "12 bit data precision is not supported"},
      {"zero size", sof(0xC0, 0, 8, kGray), ExitCode::UnsupportedJpeg, "image dimensions can't be zero"},
      {"too wide", sof(0xC0, 4097, 8, kGray), ExitCode::UnsupportedJpeg, "image dimensions larger than 4096x4096"},
      {"too tall", sof(0xC0, 8, 4097, kGray), ExitCode::UnsupportedJpeg, "image dimensions larger than 4096x4096"},
      {"five components", sof(0xC0, 8, 8, {1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0, 5, 0x11, 0}),
       ExitCode::UnsupportedJpeg, "image has 5 components, max 4 are supported"},
      {"missing component", segment(0xC0, {8, 0, 8, 0, 8, 2, 1, 0x11, 0}), ExitCode::UnsupportedJpeg, "SOF too small"},
      {"sampling 3x1", sof(0xC0, 8, 8, {1, 0x31, 0}), ExitCode::SamplingBeyondTwoUnsupported,
       "Sampling type beyond to not supported"},
      {"sampling 1x3", sof(0xC0, 8, 8, {1, 0x13, 0}), ExitCode::SamplingBeyondTwoUnsupported,
       "Sampling type beyond to not supported"},
      {"quant id", sof(0xC0, 8, 8, {1, 0x11, 4}), ExitCode::UnsupportedJpeg, "quantizationTableValue too big"},
      {"short dri", segment(0xDD, {0}), ExitCode::UnsupportedJpeg, "SOF too small"},
      {"dqt index", segment(0xDB, {0x24}), ExitCode::UnsupportedJpeg, "DQT has invalid index"},
      {"dqt short", segment(0xDB, {0x10, 1, 2, 3}), ExitCode::UnsupportedJpeg, "SOF too small"},
      {"dqt zero", dqt(1, 3, 10), ExitCode::UnsupportedJpegWithZeroIdct0, "DQT has zero value"},
      {"dht short", segment(0xC4, {0x00, 1, 0, 0}), ExitCode::UnsupportedJpeg, "SOF too small"},
      {"dht symbols missing", segment(0xC4, {0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}),
       ExitCode::UnsupportedJpeg, "SOF too small"},
      {"dht table byte", segment(0xC4, {0x25, 0, 0}), ExitCode::UnsupportedJpeg, "size mismatch in dht marker"},
      {"dht layout", segment(0xC4, {0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}),
       ExitCode::UnsupportedJpeg, "invalid huffman code layout, too many codes for a given length"},
      {"scan before frame", sos({1, 0x00}), ExitCode::UnsupportedJpeg, "1 components in scan, only 0 are allowed"},
      {"empty scan", join({good_frame, segment(0xDA, {})}), ExitCode::UnsupportedJpeg, "SOF too small"},
      {"zero scan components", join({good_frame, segment(0xDA, {0, 0, 63, 0})}), ExitCode::UnsupportedJpeg,
       "zero components in scan"},
      {"scan id", join({good_frame, sos({9, 0x00})}), ExitCode::UnsupportedJpeg,
       "component id mismatch in start-of-scan"},
      {"scan tables", join({good_frame, sos({1, 0x40})}), ExitCode::UnsupportedJpeg, "huffman table number mismatch"},
      {"spectral", join({good_frame, sos({1, 0x00}, 5, 3)}), ExitCode::UnsupportedJpeg,
       "spectral selection parameter out of range"},
      {"spectral 64", join({good_frame, sos({1, 0x00}, 1, 64)}), ExitCode::UnsupportedJpeg,
       "spectral selection parameter out of range"},
      {"approximation", join({good_frame, sos({1, 0x00}, 0, 63, 0xC0)}), ExitCode::UnsupportedJpeg,
       "successive approximation parameter out of range"},
      {"no quant table", join({sof(0xC0, 16, 16, kGray), dht(), sos({1, 0x00})}), ExitCode::UnsupportedJpeg,
       "header contains incomplete information (components)"},
      {"zero sampling", join({dqt(0, 1), sof(0xC0, 16, 16, {1, 0x01, 0}), sos({1, 0x00})}), ExitCode::UnsupportedJpeg,
       "header contains incomplete information (components)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header per case, so no table or frame from an earlier case is carried over.
    auto header = std::make_unique<JpegHeader>();
    const Outcome o = parse(c.bytes, *header);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(JpegHeaderTest, EndWithoutScan) {
  // Empty input, a bare end-of-image, a table and comment that run to the end of the data, and an
  // end-of-image followed by a stray byte that is never read.
  for (const zub::Bytes& bytes : {zub::Bytes{}, zub::Bytes{0xFF, 0xD9}, join({dqt(0, 1), segment(0xFE, {1, 2})}),
                                  join({dqt(0, 1), {0xFF, 0xD9}, {0x00}})}) {
    auto header = std::make_unique<JpegHeader>();
    const Outcome o = parse(bytes, *header);
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_FALSE(o.has_scan);
  }
}

TEST(JpegHeaderTest, FrameAndScanFields) {
  // 35x19 with a largest sampling of 2 gives 16-pixel MCUs: 3 across and 2 down, 6 in all.
  // Component 0 (2x2) gets a 6x4 padded grid of which 5x3 blocks cover the image; the 1x1
  // components get a 3x2 grid.
  const zub::Bytes frame = sof(0xC2, 35, 19, {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  // The DRI body has four bytes; the interval 7 comes from the first two. The scan gives id 3 DC 0
  // and AC 1 and id 2 DC 1 and AC 0, with a DC-only band (0 to 0) and Al = 1.
  const zub::Bytes bytes = join({dqt(0, 2), dqt(1, 3), frame, segment(0xDD, {0, 7, 9, 9}), dht(),
                                 sos({3, 0x01, 2, 0x10}, 0, 0, 0x01)});
  auto header = std::make_unique<JpegHeader>();
  const Outcome o = parse(bytes, *header);
  ASSERT_TRUE(o.ok) << o.message;
  ASSERT_TRUE(o.has_scan);
  const JpegHeader& h = *header;
  EXPECT_TRUE(h.is_progressive());
  EXPECT_EQ(h.restart_interval, 7);
  EXPECT_EQ(h.mcuh, 3u);
  EXPECT_EQ(h.mcuv, 2u);
  EXPECT_EQ(h.mcu_count, 6u);
  EXPECT_EQ(h.components[0].padded_block_cols, 6u);
  EXPECT_EQ(h.components[0].padded_block_rows, 4u);
  EXPECT_EQ(h.components[0].image_block_cols, 5u);
  EXPECT_EQ(h.components[0].image_block_rows, 3u);
  EXPECT_EQ(h.components[1].padded_block_cols, 3u);
  EXPECT_EQ(h.components[1].image_block_cols, 3u);
  EXPECT_EQ(h.components[1].image_block_rows, 2u);
  EXPECT_EQ(h.components[2].blocks_per_mcu, 1u);
  EXPECT_EQ(h.scan_component_count, 2u);
  // The scan list holds frame indices: id 3 is index 2 and id 2 is index 1.
  EXPECT_EQ(h.scan_components[0], 2);
  EXPECT_EQ(h.scan_components[1], 1);
  EXPECT_EQ(h.components[2].dc_table_id, 0);
  EXPECT_EQ(h.components[2].ac_table_id, 1);
  EXPECT_EQ(h.components[1].dc_table_id, 1);
  EXPECT_EQ(h.approx_low, 1);
  EXPECT_EQ(h.quant_tables[1][63], 3);
  // tables 1 were never defined
  auto missing = h.verify_huffman_table(true, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().substr(0, 40), "DC huffman table missing for component 1");
  auto missing_ac = h.verify_huffman_table(false, true);
  ASSERT_FALSE(missing_ac.ok());
  EXPECT_EQ(missing_ac.error().message().substr(0, 40), "AC huffman table missing for component 2");
}

TEST(JpegHeaderTest, LimitsAndSwitches) {
  auto header = std::make_unique<JpegHeader>();
  // 4096 in both directions is still accepted.
  EXPECT_TRUE(parse(join({dqt(0, 1), sof(0xC0, 4096, 4096, kGray), dht(), sos({1, 0x00})}), *header).ok);
  for (const std::uint8_t sampling : {0x22, 0x11, 0x12, 0x21}) {
    auto h = std::make_unique<JpegHeader>();
    EXPECT_TRUE(parse(join({dqt(0, 1), sof(0xC0, 64, 64, {1, sampling, 0}), dht(), sos({1, 0x00})}), *h).ok);
  }
  OstrelFeatures lenient;
  lenient.reject_zero_dqt = false;
  auto h = std::make_unique<JpegHeader>();
  // The second table has a zero at entry 3: entries before it take the new value, and entry 3
  // onward keep the first table's 9s.
  ASSERT_TRUE(parse(join({dqt(2, 9), dqt(2, 5, 3)}), *h, lenient).ok);
  EXPECT_EQ(h->quant_tables[2][2], 5);
  EXPECT_EQ(h->quant_tables[2][3], 9);  // the earlier table's values stay after the zero
  EXPECT_EQ(h->quant_tables[2][63], 9);
  auto fresh = std::make_unique<JpegHeader>();
  // With the zero at entry 0, entry 1 keeps the header's initial 0.
  ASSERT_TRUE(parse(dqt(1, 5, 0), *fresh, lenient).ok);
  EXPECT_EQ(fresh->quant_tables[1][1], 0);
  // a 16-bit table
  zub::Bytes wide = {0x13};
  for (int k = 0; k < 64; ++k) wide.insert(wide.end(), {0x01, static_cast<std::uint8_t>(k + 1)});
  auto w = std::make_unique<JpegHeader>();
  ASSERT_TRUE(parse(segment(0xDB, wide), *w).ok);
  EXPECT_EQ(w->quant_tables[3][63], 0x140);
}

TEST(JpegHeaderTest, HeaderSegmentsFromStoredBytes) {
  const zub::Bytes first = join({dqt(0, 1), sof(0xC2, 16, 16, kGray), dht(), sos({1, 0x00}, 0, 0, 0)});
  const zub::Bytes second = join({segment(0xFE, {7}), sos({1, 0x00}, 1, 5, 0)});
  const zub::Bytes stored = join({first, second, {0xFF, 0xD9}});
  auto header = std::make_unique<JpegHeader>();
  // The first call consumes the whole first part, through the end of its start of scan.
  auto a = read_header_segments(stored, 0, *header, {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().consumed, first.size());
  EXPECT_TRUE(a.value().has_scan);
  // Reuses the same header, so the frame and tables from the first call stay and only the scan
  // fields are replaced.
  auto b = read_header_segments(stored, first.size(), *header, {});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().consumed, second.size());
  EXPECT_EQ(header->spectral_end, 5);
  auto c = read_header_segments(stored, first.size() + second.size(), *header, {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().consumed, 2u);
  EXPECT_FALSE(c.value().has_scan);
  auto d = read_header_segments(stored, stored.size(), *header, {});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().consumed, 0u);
  // Offset 1 lands on the DB after an FF, so no marker begins there.
  auto e = read_header_segments(stored, 1, *header, {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message().substr(0, 26), "invalid header encountered");
}

}  // namespace
}  // namespace ostrel
