// The scan reader and the JPEG writer against libjpeg-turbo: files made at test
// time by cjpeg and jpegtran must give libjpeg's coefficients and rebuild to their
// own bytes; refused files must fail with their exact texts; damaged files must
// never crash.
#include "ostrel/jpeg/jpeg_read.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ostrel/jpeg/jpeg_write.h"
#include "ostrel/testing.h"

namespace ostrel {
namespace {

using testing::libjpeg_coefficients;
using testing::read_and_rebuild;
using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::write_file;
using testing::corpus;
using testing::Corpus;

// Reads a whole byte view from offset 0, with default or given features.
Result<JpegReadResult> read(zub::ByteView bytes, JpegHeader& header, ReconstructionInfo& info,
                            const OstrelFeatures& features = {}) {
  Cursor cursor{bytes, 0};
  return read_jpeg_file(cursor, header, info, features);
}

TEST(JpegReadTest, CoefficientsEqualLibjpeg) {
  // Every corpus file must decode to libjpeg's coefficients over the image blocks; padding blocks
  // are not compared.
  for (const auto& [name, bytes] : corpus().files) {
    SCOPED_TRACE(name);
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(bytes, *header, info);
    ASSERT_TRUE(result.ok()) << result.error().display();
    const auto expected = libjpeg_coefficients(bytes);
    ASSERT_EQ(expected.size(), header->component_count);
    for (unsigned c = 0; c < expected.size(); ++c) {
      // a sequential file has only its first scan decoded
      if (name == "tran_scans" && c > 0) continue;
      const ComponentInfo& ci = header->components[c];
      ASSERT_EQ(expected[c].width_in_blocks, ci.image_block_cols);
      ASSERT_EQ(expected[c].height_in_blocks, ci.image_block_rows);
      const BlockBasedImage& image = result.value().images[c];
      unsigned mismatches = 0;
      for (unsigned by = 0; by < ci.image_block_rows; ++by) {
        for (unsigned bx = 0; bx < ci.image_block_cols; ++bx) {
          // This side is indexed over the padded width and stored transposed, as coef[8 * col +
          // row]. libjpeg's blocks are indexed over the image width, row by row.
          const AlignedBlock& mine = image.get(by * ci.padded_block_cols + bx);
          const auto& theirs = expected[c].blocks[by * ci.image_block_cols + bx];
          for (unsigned row = 0; row < 8; ++row) {
            for (unsigned col = 0; col < 8; ++col) {
              mismatches += mine.coef[8 * col + row] != theirs[8 * row + col];
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0u) << "component " << c;
    }
  }
}

// Reading and then writing back must reproduce each corpus file byte for byte.
TEST(JpegReadTest, RebuildGivesOriginalBytes) {
  for (const auto& [name, bytes] : corpus().files) {
    SCOPED_TRACE(name);
    auto rebuilt = read_and_rebuild(bytes);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
    EXPECT_TRUE(rebuilt.value() == bytes);
  }
}

TEST(JpegReadTest, RecordsOfTheFirstScan) {
  const zub::Bytes& bytes = corpus().files.at("restart_rows");
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto result = read(bytes, *header, info);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto& partitions = result.value().partitions;
  // one record per MCU row; each row starts after a restart marker, on a byte boundary
  ASSERT_EQ(partitions.size(), header->mcuv);
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const auto& [offset, record] = partitions[i];
    // Each MCU row of this file spans two luma block rows.
    EXPECT_EQ(record.first_luma_row, i * 2);
    EXPECT_EQ(record.end_luma_row, i * 2 + 2);
    // A restart at every row start leaves no partly read byte and zeroed predictors.
    EXPECT_EQ(record.partial_bit_count, 0);
    EXPECT_EQ(record.dc_predictors, (std::array<std::int16_t, 4>{}));
    if (i > 0) {
      // Restart markers count D0 to D7 and wrap, so row i follows marker (i - 1) mod 8; row 0
      // follows the scan header instead.
      EXPECT_EQ(bytes[offset - 2], 0xFF);
      EXPECT_EQ(bytes[offset - 1], 0xD0 + ((i - 1) & 7));
    }
  }
  EXPECT_EQ(info.trailing_bytes, (zub::Bytes{0xFF, 0xD9}));
  // The entropy-coded data ends right before the final FF D9.
  EXPECT_EQ(result.value().end_position, bytes.size() - 2);
}

TEST(JpegReadTest, RowRecordsSplitTheScanExactly) {
  // Without restart markers a row starts inside a byte: rebuilding the rows from
  // each record on, with its overhang and predictors, gives the file's bytes there.
  const zub::Bytes& bytes = corpus().files.at("q75");
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto result = read(bytes, *header, info);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto& parts = result.value().partitions;
  ASSERT_EQ(parts.size(), header->mcuv);
  bool saw_overhang = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& [offset, record] = parts[i];
    saw_overhang |= record.partial_bit_count != 0;
    // A row's bytes end at the next record's offset, and the last row's at end_position.
    const std::uint64_t end = i + 1 < parts.size() ? parts[i + 1].first : result.value().end_position;
    // The writer starts with the consumed high bits of the shared byte, so its output lines up
    // with the file at offset.
    BitWriter writer(1024, record.partial_byte, record.partial_bit_count);
    std::array<std::int16_t, 4> dc = record.dc_predictors;
    auto done = recode_one_mcu_row(writer, static_cast<std::uint32_t>(i) * header->mcuh, dc, result.value().images,
                                   *header, info, 0);
    ASSERT_TRUE(done.ok()) << done.error().display();
    writer.flush_whole_bytes();
    // Output may run into the byte the next row shares, so only bytes up to the end offset are
    // compared.
    writer.output_bytes.resize(std::min<std::size_t>(writer.output_bytes.size(), end - offset));
    EXPECT_TRUE(std::equal(writer.output_bytes.begin(), writer.output_bytes.end(), bytes.begin() + offset))
        << "row " << i;
  }
  // At least one row must start inside a byte, so that the overhang path is exercised.
  EXPECT_TRUE(saw_overhang);
}

TEST(JpegReadTest, TrailingBytesAfterEoiAreKept) {
  for (const char* name : {"q50", "prog_q30"}) {
    SCOPED_TRACE(name);
    zub::Bytes bytes = corpus().files.at(name);
    // The tail holds FF D8 FF, so marker-like bytes after EOI must be kept as well.
    const std::string tail = "trailing garbage \xFF\xD8\xFF after the image";
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(bytes, *header, info);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // Trailing bytes are FF D9 followed by the tail, for both the sequential and the progressive
    // file.
    EXPECT_EQ(info.trailing_bytes.size(), tail.size() + 2);
    auto rebuilt = read_and_rebuild(bytes);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
    EXPECT_TRUE(rebuilt.value() == bytes);
  }
}

TEST(JpegReadTest, SequentialFileWithScanPerComponentKeepsLaterScans) {
  const zub::Bytes& bytes = corpus().files.at("tran_scans");
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto result = read(bytes, *header, info);
  ASSERT_TRUE(result.ok()) << result.error().display();
  // The header describes the first scan, which holds one component.
  EXPECT_EQ(header->scan_component_count, 1u);
  // the second and third scans, their headers included, are trailing bytes
  EXPECT_GT(info.trailing_bytes.size(), 100u);
  EXPECT_EQ(info.trailing_bytes.front(), 0xFF);
  // The decoded data and the trailing bytes together cover the whole file.
  EXPECT_EQ(result.value().end_position + info.trailing_bytes.size(), bytes.size());
}

TEST(JpegReadTest, TruncatedSequentialFilesRebuildExactly) {
  for (const char* name : {"q75", "restart_rows", "sample_2x2", "gray", "q100"}) {
    const zub::Bytes& whole = corpus().files.at(name);
    Cursor probe{whole, 0};
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo probe_info;
    auto full = read_jpeg_file(probe, *header, probe_info, {});
    ASSERT_TRUE(full.ok());
    // Scan data starts after FF D8 and the recorded header bytes.
    const std::size_t scan_start = probe_info.header_bytes.size() + 2;
    for (const double fraction : {0.03, 0.31, 0.5, 0.77, 0.999}) {
      // Cuts fall from 3 bytes into the scan data to a few bytes short of the end. With 10600
      // bytes and scan_start 600, fraction 0.5 cuts at 603 + 4997 = 5600.
      const std::size_t cut = scan_start + 3 + static_cast<std::size_t>((whole.size() - scan_start - 5) * fraction);
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      const zub::ByteView bytes(whole.data(), cut);
      auto h = std::make_unique<JpegHeader>();
      ReconstructionInfo info;
      auto result = read(bytes, *h, info);
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_TRUE(info.ended_early);
      // The last two bytes of a cut file are kept as trailing bytes, and no row record may start
      // in them.
      EXPECT_EQ(info.trailing_bytes, zub::Bytes(bytes.end() - 2, bytes.end()));
      for (const auto& [offset, record] : result.value().partitions) EXPECT_LT(offset, cut - 2);
      EXPECT_LE(info.truncation.component_limits[0].coded_block_rows, h->components[0].padded_block_rows);
      auto rebuilt = read_and_rebuild(bytes);
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), rebuilt.value().begin(), rebuilt.value().end()));
    }
  }
}

TEST(JpegReadTest, TruncatedFileMadeByHead) {
  // the same through the shell tool, on a file cut just before its end-of-image marker
  const Corpus& c = corpus();
  const zub::Bytes& whole = c.files.at("sample_2x1");
  write_file(c.dir.file("whole.jpg"), whole);
  // head -c drops the last two bytes, the end-of-image marker.
  ASSERT_TRUE(run("head -c " + std::to_string(whole.size() - 2) + " '" + c.dir.file("whole.jpg") + "' > '" +
                  c.dir.file("cut.jpg") + "'"));
  const zub::Bytes cut = read_file(c.dir.file("cut.jpg"));
  auto rebuilt = read_and_rebuild(cut);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  EXPECT_TRUE(rebuilt.value() == cut);
}

TEST(JpegReadTest, TruncatedProgressiveFilesAreRefused) {
  const zub::Bytes& whole = corpus().files.at("prog_q75");
  // Cut at 20, 60 and 95 percent of its length, the file must be refused each time.
  for (const double fraction : {0.2, 0.6, 0.95}) {
    const zub::ByteView bytes(whole.data(), static_cast<std::size_t>(whole.size() * fraction));
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(bytes, *header, info);
    EXPECT_FALSE(result.ok());
  }
  // cut inside the first scan's data, which then reaches its end on zero bits
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo probe;
  ASSERT_TRUE(read(whole, *header, probe).ok());
  // Parsing the header segments from offset 2 leaves the cursor at the first scan's data.
  const std::size_t first_scan = [&] {
    Cursor c{whole, 2};
    JpegHeader h;
    (void)JpegHeader::parse(h, c, {});
    return c.pos;
  }();
  auto h = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  // Cut 40 bytes into the first scan, the DC first stage runs out of data.
  auto result = read(zub::ByteView(whole.data(), first_scan + 40), *h, info);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().substr(0, result.error().message().find('\n')),
            "truncation is only supported for baseline images");
}

struct Refusal {
  std::string name;
  std::string command;
  ExitCode code;
  std::string message;
};

// Files cjpeg makes with arithmetic coding, 4×1 sampling or a side beyond 4096 must be refused
// with these exit codes and first lines.
TEST(JpegReadTest, RefusalsOfRealFiles) {
  const Corpus& c = corpus();
  write_file(c.dir.file("huge.ppm"), testing::make_ppm(4097, 9, 5));
  write_file(c.dir.file("limit.ppm"), testing::make_ppm(4096, 8, 6));
  const std::vector<Refusal> cases = {
      {"arith", "cjpeg -arithmetic wide.ppm", ExitCode::UnsupportedJpeg,
       "sof9 marker found, image is coded arithm. sequential"},
      {"arith_prog", "cjpeg -arithmetic -progressive wide.ppm", ExitCode::UnsupportedJpeg,
       "sof10 marker found, image is coded arithm. progressive"},
      {"sample_4x1", "cjpeg -sample 4x1 wide.ppm", ExitCode::SamplingBeyondTwoUnsupported,
       "Sampling type beyond to not supported"},
      {"huge", "cjpeg huge.ppm", ExitCode::UnsupportedJpeg, "image dimensions larger than 4096x4096"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(run("cd '" + c.dir.path() + "' && " + r.command + " > refused.jpg"));
    const zub::Bytes bytes = read_file(c.dir.file("refused.jpg"));
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(bytes, *header, info);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().exit_code(), r.code);
    EXPECT_EQ(result.error().message().substr(0, result.error().message().find('\n')), r.message);
  }
  // exactly at the limit is accepted
  ASSERT_TRUE(run("cd '" + c.dir.path() + "' && cjpeg limit.ppm > limit.jpg"));
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  EXPECT_TRUE(read(read_file(c.dir.file("limit.jpg")), *header, info).ok());
}

// Error messages may carry further lines; only the first is compared.
std::string first_line(const OstrelError& e) { return e.message().substr(0, e.message().find('\n')); }

TEST(JpegReadTest, CmykIsRefused) {
  // Four components are refused after the first header is parsed.
  const zub::Bytes bytes = testing::make_cmyk_jpeg(24, 16);
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto result = read(bytes, *header, info);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().exit_code(), ExitCode::Unsupported4Colors);
  EXPECT_EQ(first_line(result.error()), "doesn't support 4 color channels");
}

// Position of the n-th (from 0) restart marker in the file.
std::size_t nth_marker(const zub::Bytes& bytes, unsigned n) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7 && n-- == 0) return i;
  }
  return 0;
}

TEST(JpegReadTest, DamagedRestartMarkersAndStuffing) {
  const zub::Bytes& good = corpus().files.at("restart_rows");
  {
    zub::Bytes bytes = good;
    const std::size_t at = nth_marker(bytes, 2);
    // The third marker must be D2 in the cycle, and changing it to D3 is refused.
    ASSERT_EQ(bytes[at + 1], 0xD2);
    bytes[at + 1] = 0xD3;
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(bytes, *header, info);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().exit_code(), ExitCode::InvalidResetCode);
    EXPECT_EQ(first_line(result.error()), "invalid reset code ff d3 found in stream");
  }
  {
    // a marker in the middle of a restart interval's data
    zub::Bytes bytes = good;
    // Writing FF C4 12 bytes after the second marker puts a non-restart marker inside the interval
    // data.
    const std::size_t at = nth_marker(bytes, 1) + 12;
    bytes[at] = 0xFF;
    bytes[at + 1] = 0xC4;
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(bytes, *header, info);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().exit_code(), ExitCode::InvalidResetCode);
    EXPECT_EQ(first_line(result.error()), "invalid reset ff c4 code found in stream");
  }
  {
    // the pad bits of one interval differ from the others
    zub::Bytes bytes = good;
    // This byte ends an interval right before the fourth marker. Its lowest bit is flipped, and a
    // result of 0xFF would read as a marker lead, so that case is skipped.
    const std::size_t at = nth_marker(bytes, 3) - 1;
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    ASSERT_TRUE(read(good, *header, info).ok());
    ASSERT_TRUE(info.padding_bit.has_value());
    bytes[at] ^= 0x01;
    if (bytes[at] == 0xFF) GTEST_SKIP() << "the flipped byte became a marker lead";
    auto h = std::make_unique<JpegHeader>();
    ReconstructionInfo i2;
    auto result = read(bytes, *h, i2);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().exit_code(), ExitCode::InvalidPadding);
  }
}

TEST(JpegReadTest, TopLevelRefusals) {
  const zub::Bytes& q50 = corpus().files.at("q50");
  struct Case {
    zub::Bytes bytes;
    std::string message;
  };
  // The first 30 bytes end inside a header segment.
  zub::Bytes no_scan(q50.begin(), q50.begin() + 30);
  // This finds the SOS offset; header_then_eoi replaces the scan and everything after it with EOI.
  const std::size_t sos = [&] {
    for (std::size_t i = 2; i + 1 < q50.size(); ++i) {
      if (q50[i] == 0xFF && q50[i + 1] == 0xDA) return i;
    }
    return std::size_t{0};
  }();
  zub::Bytes header_then_eoi(q50.begin(), q50.begin() + static_cast<std::ptrdiff_t>(sos));
  header_then_eoi.insert(header_then_eoi.end(), {0xFF, 0xD9});
  // Empty, one-byte and non-JPEG inputs fail the start check, while SOI alone, or headers followed
  // by EOI, has no scan.
  const std::vector<Case> cases = {
      {{}, "jpeg must start with with 0xff 0xd8"},
      {{0xFF}, "jpeg must start with with 0xff 0xd8"},
      {{0x89, 0x50, 0x4E, 0x47}, "jpeg must start with with 0xff 0xd8"},
      {{0xFF, 0xD8}, "Jpeg does not contain scans"},
      {header_then_eoi, "Jpeg does not contain scans"},
  };
  for (const Case& c : cases) {
    auto header = std::make_unique<JpegHeader>();
    ReconstructionInfo info;
    auto result = read(c.bytes, *header, info);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(first_line(result.error()), c.message);
  }
  // a header cut inside a segment is a short read
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  auto result = read(no_scan, *header, info);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().exit_code(), ExitCode::ShortRead);
  EXPECT_EQ(first_line(result.error()), "failed to fill whole buffer");

  // The same progressive file is refused with its own exit code when progressive input is
  // disabled.
  OstrelFeatures no_progressive;
  no_progressive.accept_progressive = false;
  auto h2 = std::make_unique<JpegHeader>();
  ReconstructionInfo i2;
  auto refused = read(corpus().files.at("prog_q30"), *h2, i2, no_progressive);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().exit_code(), ExitCode::ProgressiveUnsupported);
  EXPECT_EQ(first_line(refused.error()), "file is progressive, but this is disabled");
}

TEST(JpegReadTest, RequiredEndOfImage) {
  OstrelFeatures strict;
  strict.ignore_trailing_data = true;
  // Under ignore_trailing_data, bytes after EOI are dropped, leaving only FF D9.
  zub::Bytes bytes = corpus().files.at("q50");
  bytes.insert(bytes.end(), {1, 2, 3});
  auto header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  ASSERT_TRUE(read(bytes, *header, info, strict).ok());
  EXPECT_EQ(info.trailing_bytes, (zub::Bytes{0xFF, 0xD9}));

  const zub::Bytes& whole = corpus().files.at("q50");
  auto h2 = std::make_unique<JpegHeader>();
  ReconstructionInfo i2;
  // Under the same setting, cutting 200 bytes off is a short read rather than an accepted
  // truncated scan.
  auto cut = read(zub::ByteView(whole.data(), whole.size() - 200), *h2, i2, strict);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().exit_code(), ExitCode::ShortRead);
  EXPECT_EQ(first_line(cut.error()), "early EOF encountered");
}

TEST(JpegReadTest, MutatedFilesNeverCrash) {
  // The seed is fixed, so the damage is the same on every run.
  std::mt19937 rng(1234);
  unsigned accepted = 0;
  for (const char* name : {"q50", "prog_q30", "restart_blocks", "sample_2x2", "prog_restart", "tran_scans"}) {
    const zub::Bytes& good = corpus().files.at(name);
    for (int round = 0; round < 60; ++round) {
      zub::Bytes bytes = good;
      // One to four bytes change, about a third of them to 0xFF so that marker leads appear, and
      // about a quarter of the files are also cut to a random length.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        const std::size_t at = rng() % bytes.size();
        bytes[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
      }
      if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
      // Reading and rebuilding may fail or succeed; only a crash fails the test.
      auto rebuilt = read_and_rebuild(bytes);
      accepted += rebuilt.ok();
    }
  }
  // some survive the damage and some are refused; either way nothing crashed
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace ostrel
