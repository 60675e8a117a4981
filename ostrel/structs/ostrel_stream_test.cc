/*
 * Round-trip and refusal tests for the ostrel stream. encode_ostrel_stream writes into a VecSink,
 * and the decode helper feeds an OstrelFileReader to rebuild the JPEG. The tests compare the
 * rebuilt bytes, or the first line of an error message. Other tests drive choose_partitions, the
 * multiplexer's block headers and interleaving, decoding with several job counts, and
 * make_partition_images' row checks directly. Byte offsets used below follow the 28-byte fixed
 * header, the compressed length C at bytes 24..27, then "CMP" and the blocks.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ostrel/structs/decode_jobs.h"
#include "ostrel/structs/multiplexer.h"
#include "ostrel/structs/ostrel_file_reader.h"
#include "ostrel/structs/ostrel_stream_encoder.h"
#include "ostrel/structs/simple_threadpool.h"
#include "ostrel/testing.h"

namespace ostrel {
namespace {

// Records an encoding failure as a test failure but still returns whatever reached the sink.
zub::Bytes encode(zub::ByteView jpeg, const OstrelFeatures& features = {}) {
  VecSink sink;
  const Result<void> r = encode_ostrel_stream(jpeg, features, sink);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return sink.out;
}

// Pushes `stream` in slices of `slice` bytes (0: all at once), then empty input
// with input complete until done; the output or the error's first line.
Result<zub::Bytes> decode(zub::ByteView stream, std::size_t slice = 0) {
  OstrelFileReader reader(OstrelFeatures{});
  VecSink sink;
  // A slice of 0 means the whole stream in one push; the max keeps the step from being zero.
  if (slice == 0) slice = std::max<std::size_t>(stream.size(), 1);
  for (std::size_t pos = 0; pos < stream.size(); pos += slice) {
    const bool done = OSTREL_TRY(reader.process_buffer(stream.subspan(pos, std::min(slice, stream.size() - pos)),
                                                       false, sink));
    // No push of incomplete input may report completion, whatever the slicing.
    EXPECT_FALSE(done);
  }
  // Completion may take several empty pushes; eight that never finish count as a failure.
  for (int i = 0; i < 8; ++i) {
    if (OSTREL_TRY(reader.process_buffer({}, true, sink))) return sink.out;
  }
  return err_exit_code(ExitCode::AssertionFailure, "reader never finished");
}

std::string first_line(const OstrelError& e) {
  const std::string d = e.display();
  return d.substr(0, d.find('\n'));
}

TEST(OstrelStream, EveryCorpusFileComesBackByteIdentical) {
  int restored = 0;
  for (const auto& [name, jpeg] : testing::corpus().files) {
    VecSink sink;
    const Result<void> encoded = encode_ostrel_stream(jpeg, {}, sink);
    // Only files the encoder accepts count toward the 20 restored below.
    if (!encoded.ok()) continue;  // files the reader refuses are covered by its own tests
    const zub::Bytes& stream = sink.out;
    // 35 is the smallest possible stream: 28 header bytes, "CMP" and the 4-byte trailer.
    ASSERT_GE(stream.size(), 35u) << name;
    // Byte 14 is the flag byte; 0x83 is 0x80 with both wrap switches set, as the default features
    // write them.
    EXPECT_EQ(stream[14], 0x83) << name;
    // Byte 4 is the partition count; corpus scans are below 125000 bytes, so each gets one
    // partition.
    EXPECT_EQ(stream[4], 1) << name;
    const std::uint32_t trailer = stream[stream.size() - 4] | stream[stream.size() - 3] << 8 |
                                  stream[stream.size() - 2] << 16 | std::uint32_t{stream[stream.size() - 1]} << 24;
    EXPECT_EQ(trailer, stream.size()) << name;
    const Result<zub::Bytes> back = decode(stream);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().display();
    EXPECT_TRUE(back.value() == jpeg) << name;
    ++restored;
  }
  EXPECT_GE(restored, 20);
}

TEST(OstrelStream, SliceSizeDoesNotChangeTheOutput) {
  for (const char* name : {"tiny", "prog_tiny", "restart_blocks"}) {
    const zub::Bytes& jpeg = testing::corpus().files.at(name);
    const zub::Bytes stream = encode(jpeg);
    // Slices of 1 and 7 bytes split every section and block header; size minus 4 leaves the whole
    // trailer for the second push.
    for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, stream.size() - 4}) {
      const Result<zub::Bytes> back = decode(stream, slice);
      ASSERT_TRUE(back.ok()) << name << " " << slice << ": " << back.error().display();
      EXPECT_TRUE(back.value() == jpeg) << name << " " << slice;
    }
  }
}

TEST(OstrelStream, EveryCutOfASmallStreamFails) {
  const zub::Bytes stream = encode(testing::corpus().files.at("tiny"));
  for (std::size_t n = 0; n < stream.size(); ++n) {
    const Result<zub::Bytes> r = decode(zub::ByteView(stream).first(n));
    EXPECT_FALSE(r.ok()) << "cut at " << n;
  }
  // 27 bytes stop one short of the fixed header, and the reader still waits for more.
  EXPECT_EQ(first_line(decode(zub::ByteView(stream).first(27)).error()),
            "SyntaxError: ERROR: input was marked as complete, but the decoder in state Discriminant(0) still needs "
            "more data");
  // Cut inside the last block: the trailer check reads left-over block bytes.
  EXPECT_EQ(decode(zub::ByteView(stream).first(stream.size() - 1)).error().exit_code(),
            ExitCode::VerificationLengthMismatch);
  // The trailer alone cut short.
  zub::Bytes short_trailer(stream.begin(), stream.end() - 1);
  // stream.size() - 4 bytes keep everything before the trailer; only the error name's 26
  // characters are compared.
  EXPECT_EQ(first_line(decode(zub::ByteView(short_trailer).first(short_trailer.size() - 3)).error()).substr(0, 26),
            "VerificationLengthMismatch");
}

TEST(OstrelStream, DamageIsRefusedWithItsMessage) {
  const zub::Bytes stream = encode(testing::corpus().files.at("tiny"));
  // C, the compressed section length, is read little-endian from bytes 24..27.
  const std::uint32_t c = stream[24] | stream[25] << 8 | stream[26] << 16 | std::uint32_t{stream[27]} << 24;
  // blocks is the offset of the first partition block's header byte, just past "CMP".
  const std::size_t blocks = 28 + c + 3;
  struct Case {
    const char* what;
    zub::Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  {
    zub::Bytes b = stream;
    b[0] = 0;
    cases.push_back({"magic", b, "BadOstrelFile: header doesn't match"});
  }
  {
    zub::Bytes b = stream;
    // Byte 2 is the format version.
    b[2] = 2;
    cases.push_back({"version", b, "VersionUnsupported: incompatible file with version 2"});
  }
  {
    zub::Bytes b = stream;
    // Byte 3 is the type; 89 in the message is the ASCII code of 'Y'.
    b[3] = 'Y';
    cases.push_back({"type", b, "BadOstrelFile: Unknown filetype in header 89"});
  }
  {
    zub::Bytes b = stream;
    // Overwrites the 'C' of "CMP".
    b[28 + c] = 'X';
    cases.push_back({"cmp", b, "BadOstrelFile: CMP marker not found"});
  }
  {
    zub::Bytes b = stream;
    // Keeps the size class in the high nibble and sets the partition id in the low nibble to 1,
    // which a one-partition stream does not have.
    b[blocks] = static_cast<std::uint8_t>((b[blocks] & 0xF0) | 1);
    cases.push_back({"partition id", b, "BadOstrelFile: invalid thread_id 1"});
  }
  {
    zub::Bytes b = stream;
    // Raising the stored length by one makes input_len one more than the bytes actually decoded.
    b[b.size() - 4] += 1;
    cases.push_back({"trailer", b,
                     "VerificationLengthMismatch: ERROR mismatch input_len = " + std::to_string(stream.size() + 1) +
                         ", decoded_len = " + std::to_string(stream.size())});
  }
  {
    zub::Bytes b = stream;
    b.push_back(0);
    // An empty message means only the refusal is checked, not its wording.
    cases.push_back({"appended", b, ""});
  }
  for (const Case& k : cases) {
    const Result<zub::Bytes> r = decode(k.bytes);
    ASSERT_FALSE(r.ok()) << k.what;
    if (!k.message.empty()) {
      EXPECT_EQ(first_line(r.error()), k.message) << k.what;
    }
  }
}

TEST(OstrelStream, UnknownSectionAndMissingPartitionsAreRefused) {
  // Rebuild the compressed header with a section added.
  const zub::Bytes& jpeg = testing::corpus().files.at("tiny");
  // The header is rebuilt from read_jpeg_file's output, either with one default-valued partition
  // or with none.
  for (const bool no_partitions : {false, true}) {
    OstrelHeader header;
    Cursor cursor{jpeg, 0};
    auto read = read_jpeg_file(cursor, header.jpeg_header, header.reconstruction, {});
    ASSERT_TRUE(read.ok());
    if (!no_partitions) header.thread_handoffs.resize(1);
    header.original_size = static_cast<std::uint32_t>(jpeg.size());
    VecSink sink;
    ASSERT_TRUE(header.write_ostrel_header(sink, true, true).ok());
    const zub::Bytes& s = sink.out;
    const std::uint32_t c = s[24] | s[25] << 8 | s[26] << 16 | std::uint32_t{s[27]} << 24;
    OstrelHeader back;
    back.original_size = header.original_size;
    // Only the C compressed bytes after the fixed header are handed to the section reader.
    const auto r = back.read_compressed_ostrel_header(zub::ByteView(s).subspan(28, c), {});
    if (no_partitions) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(first_line(r.error()), "BadOstrelFile: stream holds no partitions");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(back.reconstruction.header_bytes, header.reconstruction.header_bytes);
      ASSERT_EQ(back.thread_handoffs.size(), 1u);
      // The one partition was written with end row 0 and comes back ending at component 0's coded
      // block rows.
      EXPECT_EQ(back.thread_handoffs[0].end_luma_row, back.reconstruction.truncation.component_limits[0].coded_block_rows);
    }
  }
}

TEST(Multiplexer, BlockHeadersUseTheSizeClasses) {
  // The high nibble is the size class and the low nibble the partition id: class 3 is 65536 bytes,
  // 1 is 4096, 2 is 16384, and class 0 writes none of these sizes.
  EXPECT_EQ(block_header(3, 65536), zub::Bytes{0x33});
  EXPECT_EQ(block_header(0, 4096), zub::Bytes{0x10});
  EXPECT_EQ(block_header(2, 16384), zub::Bytes{0x22});
  // Class 0 is followed by the length minus one as u16 little-endian, so 256 bytes become FF 00
  // and 1 byte becomes 00 00.
  EXPECT_EQ(block_header(7, 256), (zub::Bytes{0x07, 0xFF, 0x00}));
  EXPECT_EQ(block_header(1, 1), (zub::Bytes{0x01, 0x00, 0x00}));
}

TEST(Multiplexer, PartitionsInterleaveRoundRobinAndFailuresReachTheCaller) {
  // Partition 0 writes one short block, partition 1 three full ones.
  VecSink out;
  auto metrics = multiplex_write(out, 2, [](MultiplexWriter& w, std::size_t i) -> Result<Metrics> {
    const zub::Bytes data(i == 0 ? 10 : 3 * kBlockSize, static_cast<std::uint8_t>(i));
    OSTREL_TRY(w.write_all(data));
    return Metrics{};
  });
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics.value().size(), 2u);
  // Partition 0's 10 bytes take a 3-byte header; partition 1's three full blocks take one header
  // byte each.
  ASSERT_EQ(out.out.size(), 3u + 10 + 3 * (1 + kBlockSize));
  EXPECT_EQ(out.out[0], 0x00);
  // Byte 13 is the first block of partition 1, a full block of class 3 with id 1, and its second
  // block follows right after it.
  EXPECT_EQ(out.out[13], 0x31);
  EXPECT_EQ(out.out[13 + 1 + kBlockSize], 0x31);

  // An error and an exception inside jobs come back as results; the process lives.
  VecSink ignored;
  auto failed = multiplex_write(ignored, 3, [](MultiplexWriter&, std::size_t i) -> Result<Metrics> {
    if (i == 1) return err_exit_code(ExitCode::StreamInconsistent, "first");
    if (i == 2) throw std::runtime_error("thrown in a job");
    return Metrics{};
  });
  ASSERT_FALSE(failed.ok());
  // With one job returning an error and another throwing, the reported failure is the thrown one,
  // turned into AssertionFailure with the exception's text.
  EXPECT_EQ(failed.error().exit_code(), ExitCode::AssertionFailure);
  EXPECT_EQ(failed.error().message(), "thrown in a job");
}

TEST(Partitions, ChoiceFollowsTheScanSize) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t limit;
    std::size_t expected;
  };
  // Limit 8 with 20 candidates allows up to 8 partitions, so each case shows the size rule alone;
  // the last case shows limit 1 overriding the size.
  for (const Case k : {Case{124999, 8, 1}, Case{125000, 8, 2}, Case{250000, 8, 4}, Case{500000, 8, 8},
                       Case{500000, 1, 1}}) {
    std::vector<std::pair<std::uint64_t, RestartSegmentCodingInfo>> candidates;
    for (std::uint32_t i = 0; i < 20; ++i) {
      RestartSegmentCodingInfo info;
      info.first_luma_row = i;
      info.end_luma_row = i + 1;
      // Twenty evenly spaced candidates, each covering one luma row.
      candidates.emplace_back(k.bytes * i / 20, info);
    }
    auto parts = choose_partitions(candidates, k.bytes, k.limit);
    ASSERT_TRUE(parts.ok());
    ASSERT_EQ(parts.value().size(), k.expected) << k.bytes;
    std::uint64_t total = 0;
    // However the candidates are grouped, the lengths must add up to the whole scan and the last
    // partition must end at row 20.
    for (const ThreadHandoff& h : parts.value()) total += h.scan_length;
    EXPECT_EQ(total, k.bytes);
    EXPECT_EQ(parts.value().back().end_luma_row, 20u);
  }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(OstrelStream, SeveralPartitionsRoundTripWithAnyNumberOfJobs) {
  OstrelFeatures wide;
  wide.max_threads = 8;
  // Scans of 125,000 bytes and more are split; the corpus files are smaller.
  testing::TempDir dir;
  // A 1024x1024 image encoded at high quality yields scans large enough to be split into several
  // partitions.
  testing::write_file(dir.file("big.ppm"), testing::make_ppm(1024, 1024, 7));
  std::map<std::string, zub::Bytes> big;
  for (const char* options : {"-quality 97", "-quality 95 -sample 1x1 -restart 2", "-progressive -quality 95"}) {
    ASSERT_TRUE(testing::run("cjpeg " + std::string(options) + " " + dir.file("big.ppm") + " > " + dir.file("big.jpg")));
    big[options] = testing::read_file(dir.file("big.jpg"));
  }
  int multi = 0;
  for (const auto& [name, jpeg] : big) {
    VecSink sink;
    const auto encoded = encode_ostrel_stream(jpeg, wide, sink);
    ASSERT_TRUE(encoded.ok()) << name << ": " << encoded.error().display();
    const zub::Bytes& stream = sink.out;
    // Streams that still got a single partition are skipped; multi must count at least one split
    // stream.
    if (stream[4] < 2) continue;
    ++multi;
    // The same stream must decode identically with 1, 3 and 8 decode jobs.
    for (const std::uint32_t jobs : {1u, 3u, 8u}) {
      OstrelFeatures decoding;
      decoding.max_threads = jobs;
      OstrelFileReader reader(decoding);
      VecSink out;
      auto r = reader.process_buffer(stream, false, out);
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().display();
      bool done = false;
      for (int i = 0; i < 4 && !done; ++i) {
        auto d = reader.process_buffer({}, true, out);
        ASSERT_TRUE(d.ok()) << name << " jobs " << jobs << ": " << d.error().display();
        done = d.value();
      }
      EXPECT_TRUE(done);
      EXPECT_TRUE(out.out == jpeg) << name << " with " << int{stream[4]} << " partitions, jobs " << jobs;
    }
  }
  EXPECT_GT(multi, 0);
}

TEST(OstrelStream, NoDecodeJobMeansAChannelFailure) {
  const zub::Bytes stream = encode(testing::corpus().files.at("tiny"));
  OstrelFeatures none;
  // With max_threads 0 the first push still succeeds, and the failure surfaces only when input is
  // marked complete.
  none.max_threads = 0;
  OstrelFileReader reader(none);
  VecSink out;
  ASSERT_TRUE(reader.process_buffer(stream, false, out).ok());
  auto r = reader.process_buffer({}, true, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(first_line(r.error()), "ChannelFailure: receiving on a closed channel");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(DecodeJobs, HostileRowRangesAreRefusedBeforeReserving) {
  DecodeContext context;
  context.jpeg_header.component_count = 1;
  // 20 block rows of 40 columns: the partition starting at luma row 10 begins at block 10 * 40 =
  // 400.
  context.jpeg_header.components[0].padded_block_rows = 20;
  context.jpeg_header.components[0].padded_block_cols = 40;
  ThreadHandoff a, b;
  a.first_luma_row = 0;
  a.end_luma_row = 10;
  b.first_luma_row = 10;
  b.end_luma_row = 20;
  context.handoffs = {a, b};
  auto images = make_partition_images(context, 1);
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(images.value()[0].first_block(), 400u);

  struct Case {
    std::uint32_t first, end;
  };
  // Refused: a start after the end, an end past the 20 padded rows, and both bounds at the 32-bit
  // maximum.
  for (const Case k : {Case{12, 10}, Case{0, 21}, Case{0xFFFFFFFF, 0xFFFFFFFF}}) {
    context.handoffs[0].first_luma_row = k.first;
    context.handoffs[0].end_luma_row = k.end;
    const auto r = make_partition_images(context, 0);
    ASSERT_FALSE(r.ok()) << k.first << ".." << k.end;
    EXPECT_EQ(first_line(r.error()), "BadOstrelFile: partition rows out of range");
  }
}

}  // namespace
}  // namespace ostrel
