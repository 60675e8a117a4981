// Coefficient encoding and decoding: exact round trips over JPEG files made by
// the libjpeg-turbo tools, in one partition and in several, with every setting of
// the model switches; damaged partition bytes never read or write out of bounds.
#include <gtest/gtest.h>

#include <random>

#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/structs/ostrel_decoder.h"
#include "ostrel/structs/ostrel_encoder.h"
#include "ostrel/structs/quantization_tables.h"
#include "ostrel/testing.h"

namespace ostrel {
namespace {

// One parsed JPEG with what the coefficient coders take: the header, the reconstruction info with
// its truncation limits, the per-component block images, and the quantization tables built from
// the header.
struct Image {
  std::unique_ptr<JpegHeader> header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  JpegReadResult read;
  std::vector<QuantizationTables> tables;
};

// Parses from offset 0 with default features; a failure is reported with its full displayed trace.
Image load(const zub::Bytes& bytes) {
  Image image;
  Cursor cursor{bytes, 0};
  auto read = read_jpeg_file(cursor, *image.header, image.info, {});
  EXPECT_TRUE(read.ok()) << read.error().display();
  image.read = std::move(read).value();
  auto tables = construct_quantization_tables(*image.header);
  EXPECT_TRUE(tables.ok());
  image.tables = std::move(tables).value();
  return image;
}

// Images for the blocks of luma rows [min_y, max_y) (to the end for the last).
std::vector<BlockBasedImage> partition_images(const Image& image, std::uint32_t min_y, std::uint32_t max_y,
                                              bool is_last) {
  std::vector<BlockBasedImage> out;
  const auto& full = image.read.images;
  const std::uint32_t mcu_rows = image.info.truncation.mcu_rows;
  // Luma block rows per MCU row; min_y and max_y count luma block rows, so dividing by this maps
  // them onto MCU rows.
  const std::uint32_t luma_per_row = full[0].original_height() / mcu_rows;
  const std::uint32_t first_mcu_row = min_y / luma_per_row;
  // The last partition runs to the final MCU row whatever max_y is, which lets callers pass ~0u.
  const std::uint32_t end_mcu_row = is_last ? mcu_rows : max_y / luma_per_row;
  for (const BlockBasedImage& c : full) {
    const std::uint32_t per_row = c.original_height() / mcu_rows;
    // Example: with 2 luma and 1 chroma block rows per MCU row, min_y 2 and max_y 6 give MCU rows
    // 1 to 3, so a chroma component of width w starts at block w and holds 2·w blocks.
    const std::uint32_t first = first_mcu_row * per_row * c.block_width();
    const std::uint32_t capacity = (end_mcu_row - first_mcu_row) * per_row * c.block_width();
    // Empty images that start at that block and can take that many appended blocks, for the
    // decoder to fill.
    out.push_back(BlockBasedImage::for_append(c.block_width(), c.original_height(), first, capacity));
  }
  return out;
}

// Luma row bounds of `parts` partitions that start on MCU rows.
std::vector<std::uint32_t> bounds(const Image& image, unsigned parts) {
  const std::uint32_t mcu_rows = image.info.truncation.mcu_rows;
  const std::uint32_t luma_per_row = image.read.images[0].original_height() / mcu_rows;
  std::vector<std::uint32_t> b;
  // The division comes before the multiplication, so every bound falls on an MCU row: 5 MCU rows,
  // 3 parts and 2 luma rows per MCU row give 0, 2, 6, 10.
  for (unsigned i = 0; i <= parts; ++i) b.push_back(mcu_rows * i / parts * luma_per_row);
  return b;
}

void expect_round_trip(const std::string& name, const Image& image, unsigned parts, bool shared, bool dc) {
  SCOPED_TRACE(name + " in " + std::to_string(parts) + " partitions, switches " + std::to_string(shared) +
               std::to_string(dc));
  const auto b = bounds(image, parts);
  const TruncateComponents& t = image.info.truncation;
  for (unsigned p = 0; p < parts; ++p) {
    const bool last = p + 1 == parts;
    VecSink sink;
    // Each partition is coded on its own, into a fresh sink, from the full images.
    auto encoded = ostrel_encode_row_range(image.tables, image.read.images, sink, t, b[p], b[p + 1], last, shared, dc);
    ASSERT_TRUE(encoded.ok()) << encoded.error().display();
    ASSERT_FALSE(sink.out.empty());
    // The coded data must open with its high bit clear; the decoder refuses an opening 0x80, as
    // the last test checks.
    EXPECT_LT(sink.out[0], 0x80);
    std::vector<BlockBasedImage> decoded = partition_images(image, b[p], b[p + 1], last);
    SpanSource source(sink.out);
    auto result = ostrel_decode_row_range(image.tables, t, decoded, source, b[p], b[p + 1], last, shared, dc);
    ASSERT_TRUE(result.ok()) << result.error().display();
    for (std::size_t c = 0; c < decoded.size(); ++c) {
      const BlockBasedImage& original = image.read.images[c];
      const BlockBasedImage& back = decoded[c];
      // Blocks past the component's coded_blocks limit are not compared, which matters for images
      // cut short.
      const std::uint32_t end = std::min(back.first_block() + back.held_blocks(), t.component_limits[c].coded_blocks);
      unsigned mismatches = 0;
      for (std::uint32_t i = back.first_block(); i < end; ++i) mismatches += back.get(i).coef != original.get(i).coef;
      EXPECT_EQ(mismatches, 0u) << "component " << c << " partition " << p;
    }
  }
}

TEST(CoefficientCodingTest, CorpusRoundTripsInOnePartition) {
  for (const auto& [name, bytes] : testing::corpus().files) {
    const Image image = load(bytes);
    expect_round_trip(name, image, 1, true, true);
  }
}

TEST(CoefficientCodingTest, SwitchesAndRowRanges) {
  for (const char* name : {"q75", "sample_2x2", "prog_q75", "restart_rows", "gray", "sample_1x2", "tran_rotate"}) {
    const Image image = load(testing::corpus().files.at(name));
    // The other three switch settings; both switches on is covered by the split runs below.
    for (const auto& [shared, dc] : std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}}) {
      expect_round_trip(name, image, 1, shared, dc);
    }
    for (const unsigned parts : {2u, 3u}) {
      // At least as many MCU rows as partitions gives each partition at least one MCU row.
      if (image.info.truncation.mcu_rows >= parts) expect_round_trip(name, image, parts, true, true);
    }
  }
}

TEST(CoefficientCodingTest, TruncatedImagesRoundTrip) {
  const zub::Bytes& whole = testing::corpus().files.at("q75");  // 4:2:0
  for (const double fraction : {0.3, 0.71}) {
    // Cuts at 30 and 71 percent of the file must leave ended_early set, and the blocks within the
    // coded limits must still round-trip.
    const zub::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * fraction));
    const Image image = load(cut);
    ASSERT_TRUE(image.info.ended_early);
    expect_round_trip("cut q75", image, 1, true, true);
    expect_round_trip("cut q75", image, 3, true, true);
  }
}

// The model must earn its keep even on these noisy generated images.
TEST(CoefficientCodingTest, CodedDataIsSmallerThanTheScan) {
  for (const char* name : {"q95", "prog_q75", "q75"}) {
    const zub::Bytes& jpeg = testing::corpus().files.at(name);
    const Image image = load(jpeg);
    VecSink sink;
    ASSERT_TRUE(ostrel_encode_row_range(image.tables, image.read.images, sink, image.info.truncation, 0, ~0u, true,
                                        true, true)
                    .ok());
    // The coded coefficients must take fewer bytes than the JPEG after its header.
    EXPECT_LT(sink.out.size(), jpeg.size() - image.info.header_bytes.size()) << name;
  }
}

TEST(CoefficientCodingTest, CoefficientsTooLargeAreRefused) {
  Image image = load(testing::corpus().files.at("q50"));
  struct Case {
    unsigned index;
    std::int16_t value;
    std::string message;
  };
  // Coefficient 9 at 2048, coefficient 8 at −2048 and coefficient 0 at 1025 must each fail with
  // CoefficientOutOfRange and the given first message line.
  for (const Case& c : {Case{9, 2048, "coefficient > MAX_EXPONENT"}, Case{8, -2048, "CoefficientOutOfRange"},
                        Case{0, 1025, "BlockDC mismatch"}}) {
    // A fresh copy per case, so only one coefficient is out of range at a time.
    Image copy = load(testing::corpus().files.at("q50"));
    copy.read.images[0].at(0).coef[c.index] = c.value;
    VecSink sink;
    auto r = ostrel_encode_row_range(copy.tables, copy.read.images, sink, copy.info.truncation, 0, ~0u, true, true,
                                     true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::CoefficientOutOfRange);
    EXPECT_EQ(r.error().message().substr(0, r.error().message().find('\n')), c.message);
  }
  // the largest magnitudes that can be coded do code
  image.read.images[0].at(0).coef[9] = -2047;
  image.read.images[0].at(0).coef[8] = 2047;
  image.read.images[0].at(0).coef[0] = -1024;
  // Each of these values is one step inside the value its case refused, and the block must come
  // back exactly.
  expect_round_trip("extremes", image, 1, true, true);
}

TEST(CoefficientCodingTest, RandomPartitionBytes) {
  const Image image = load(testing::corpus().files.at("sample_2x1"));
  // A fixed seed makes the 40 random streams the same on every run.
  std::mt19937 rng(99);
  unsigned inconsistent = 0;
  unsigned decoded_ok = 0;
  for (int round = 0; round < 40; ++round) {
    zub::Bytes bytes(static_cast<std::size_t>(rng() % 3000));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Clearing the top bit of the first byte gets the stream past its opening check, so the random
    // bytes reach the coefficient decoding.
    if (!bytes.empty()) bytes[0] &= 0x7F;
    std::vector<BlockBasedImage> decoded = partition_images(image, 0, ~0u, true);
    SpanSource source(bytes);
    auto result =
        ostrel_decode_row_range(image.tables, image.info.truncation, decoded, source, 0, ~0u, true, true, true);
    // Garbage may fail only as StreamInconsistent; when it decodes, each component must hold as
    // many blocks as the original, with every coefficient after index 0 within 2047 in magnitude.
    if (!result.ok()) {
      EXPECT_EQ(result.error().exit_code(), ExitCode::StreamInconsistent) << result.error().display();
      ++inconsistent;
      continue;
    }
    ++decoded_ok;
    for (std::size_t c = 0; c < decoded.size(); ++c) {
      EXPECT_EQ(decoded[c].held_blocks(), image.read.images[c].held_blocks());
      for (std::uint32_t i = 0; i < decoded[c].held_blocks(); ++i) {
        const auto& coef = decoded[c].get(i).coef;
        for (unsigned k = 1; k < 64; ++k) ASSERT_LE(std::abs(coef[k]), 2047);
      }
    }
  }
  EXPECT_EQ(inconsistent + decoded_ok, 40u);
}

TEST(CoefficientCodingTest, StreamStartAndEmptyPartitions) {
  const Image image = load(testing::corpus().files.at("q50"));
  const zub::Bytes high = {0x80, 0x00, 0x00};
  std::vector<BlockBasedImage> decoded = partition_images(image, 0, ~0u, true);
  SpanSource source(high);
  // refused before any row, even for a partition with no rows
  auto r = ostrel_decode_row_range(image.tables, image.info.truncation, decoded, source, 0, 0, false, true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::StreamInconsistent);
  const zub::Bytes zero = {0x00};
  SpanSource zero_source(zero);
  // A single zero byte is accepted for the same empty range.
  EXPECT_TRUE(ostrel_decode_row_range(image.tables, image.info.truncation, decoded, zero_source, 0, 0, false, true,
                                      true)
                  .ok());
  VecSink sink;
  ASSERT_TRUE(ostrel_encode_row_range(image.tables, image.read.images, sink, image.info.truncation, 0, 0, false, true,
                                      true)
                  .ok());
  // Encoding an empty, non-final range writes exactly that one zero byte.
  EXPECT_EQ(sink.out, zub::Bytes{0x00});
}

}  // namespace
}  // namespace ostrel
