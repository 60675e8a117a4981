// The two roads of a sequential partition, re-encoded MCU row by MCU row while it
// is decoded or from its whole block images, give the file's own scan bytes, in
// one partition and in several.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/structs/decode_jobs.h"
#include "ostrel/structs/model.h"
#include "ostrel/structs/ostrel_encoder.h"
#include "ostrel/structs/ostrel_file_reader.h"
#include "ostrel/structs/ostrel_stream_encoder.h"
#include "ostrel/structs/quantization_tables.h"
#include "ostrel/testing.h"

namespace ostrel {
namespace {

// Real photos from the system's own wallpapers, when it has any: a few small ones.
std::vector<std::pair<std::string, zub::Bytes>> system_photos() {
  std::vector<std::pair<std::string, zub::Bytes>> out;
  std::vector<std::string> folders = {"/usr/share/backgrounds", "/usr/share/wallpapers"};
  std::size_t looked = 0;
  // Stops at six photos, or once 2000 entries have been read; that limit is checked only between
  // folders, so a large folder is still read to its end.
  while (!folders.empty() && out.size() < 6 && looked < 2000) {
    const std::string folder = folders.back();
    folders.pop_back();
    DIR* d = ::opendir(folder.c_str());
    // A folder that is missing or cannot be opened is skipped.
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      ++looked;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat st {};
      // lstat does not follow symbolic links, so a link is neither a directory nor a regular file
      // here and is skipped, which also keeps the walk from looping; the .jpg suffix below is
      // matched case-sensitively.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(path);
      } else if (S_ISREG(st.st_mode) && st.st_size < (1 << 20) && name.size() > 4 &&
                 name.compare(name.size() - 4, 4, ".jpg") == 0 && out.size() < 6) {
        out.emplace_back(path, testing::read_file(path));
      }
    }
    ::closedir(d);
  }
  return out;
}

// Both roads over every partition of `jpeg` cut in `parts`; false when the
// reader refuses the file or it is not one the streaming road takes.
bool expect_same_roads(const std::string& name, const zub::Bytes& jpeg, std::uint32_t parts) {
  SCOPED_TRACE(name + " in " + std::to_string(parts) + " partitions");
  auto context = std::make_shared<DecodeContext>();
  Cursor cursor{jpeg, 0};
  auto read = read_jpeg_file(cursor, context->jpeg_header, context->reconstruction, {});
  // Files the reader refuses, or that cannot stream by MCU row, return false before any
  // expectation, so only files on the streaming road are checked.
  if (!read.ok() || !streams_by_mcu_row(context->jpeg_header)) return false;
  const JpegReadResult& r = read.value();
  auto handoffs = choose_partitions(r.partitions, r.end_position, parts);
  EXPECT_TRUE(handoffs.ok());
  if (!handoffs.ok()) return false;
  context->handoffs = std::move(handoffs).value();
  auto tables = construct_quantization_tables(context->jpeg_header);
  EXPECT_TRUE(tables.ok());
  if (!tables.ok()) return false;
  context->quantization_tables = std::move(tables).value();
  context->original_size = static_cast<std::uint32_t>(jpeg.size());

  const TruncateComponents& t = context->reconstruction.truncation;
  zub::Bytes joined;
  for (std::size_t p = 0; p < context->handoffs.size(); ++p) {
    const ThreadHandoff& h = context->handoffs[p];
    const bool last = p + 1 == context->handoffs.size();
    VecSink coded;
    // Each partition is coded alone from the whole frame's images, with both wrap16 switches on.
    const auto encoded = ostrel_encode_row_range(context->quantization_tables, r.images, coded, t, h.first_luma_row,
                                                 h.end_luma_row, last, true, true);
    EXPECT_TRUE(encoded.ok()) << encoded.error().display();
    std::vector<zub::Bytes> outputs;
    // The same coded bytes are decoded twice, first streaming, then whole, each from a fresh
    // source over them.
    for (const bool streaming : {true, false}) {
      SpanSource source(coded.out);
      auto out = decode_partition(*context, p, source, streaming);
      EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
      // Returns true after a failed decode: the file was on the road, and the failure is already
      // recorded.
      if (!out.ok()) return true;
      // Baseline output is the single-bytes alternative of the variant; std::get throws if it is
      // anything else.
      outputs.push_back(std::get<zub::Bytes>(std::move(out).value().output));
    }
    EXPECT_TRUE(outputs[0] == outputs[1]) << "partition " << p;
    joined.insert(joined.end(), outputs[0].begin(), outputs[0].end());
  }
  // the partitions' bytes joined are the file's entropy-coded data
  const std::uint64_t first = r.partitions.front().first;
  // The joined bytes must fit in the file from the first partition's offset and then match it byte
  // for byte; the length check guards the comparison.
  EXPECT_LE(first + joined.size(), jpeg.size());
  if (first + joined.size() > jpeg.size()) return true;
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(first)));
  return true;
}

TEST(DecodeJobs, StreamingAndWholeFrameRoadsGiveTheFileBytes) {
  std::vector<std::string> streamed;
  for (const auto& [name, jpeg] : testing::corpus().files) {
    for (const std::uint32_t parts : {1u, 3u}) {
      // Only single-partition results count toward the names checked below; the three-partition
      // run still compares both roads.
      if (expect_same_roads(name, jpeg, parts) && parts == 1) streamed.push_back(name);
    }
  }
  // System photos are tried in one partition only, and add nothing on a machine that has none.
  for (const auto& [path, jpeg] : system_photos()) {
    if (expect_same_roads(path, jpeg, 1)) streamed.push_back(path);
  }
  // restart intervals, every subsampling and one component all take the road
  for (const char* name : {"restart_rows", "restart_blocks", "sample_1x1", "sample_2x1", "sample_1x2", "sample_2x2",
                           "gray", "q75", "tran_restart"}) {
    EXPECT_NE(std::find(streamed.begin(), streamed.end(), name), streamed.end()) << name;
  }
}

// A progressive file in one partition: every scan written while the partition
// decodes, against the scans written from the whole frame's images.
bool expect_same_progressive_roads(const std::string& name, const zub::Bytes& jpeg) {
  SCOPED_TRACE(name);
  JpegHeader read_header;
  ReconstructionInfo info;
  Cursor cursor{jpeg, 0};
  auto read = read_jpeg_file(cursor, read_header, info, {});
  // Only progressive files take this road.
  if (!read.ok() || !read_header.is_progressive()) return false;
  const JpegReadResult& r = read.value();
  auto context = std::make_shared<DecodeContext>();
  context->progressive = true;
  context->reconstruction = info;
  // as the stream reader has it: the header state at the first scan
  auto first = read_header_segments(info.header_bytes, 0, context->jpeg_header, {});
  EXPECT_TRUE(first.ok());
  if (!first.ok()) return false;
  const std::size_t read_pos = first.value().consumed;
  auto handoffs = choose_partitions(r.partitions, r.end_position, 1);
  if (!handoffs.ok()) return false;
  context->handoffs = std::move(handoffs).value();
  std::optional<ScanPlan> plan = plan_scans(info.header_bytes, read_pos, context->jpeg_header, {});
  EXPECT_TRUE(plan.has_value());
  // Returns false, with no failure, when the plan or the frame's geometry does not allow
  // scan-by-scan streaming.
  if (!plan || !streams_progressive(context->jpeg_header, info, context->handoffs, plan->headers.size())) return false;
  context->scan_headers = plan->headers;
  context->quantization_tables = construct_quantization_tables(context->jpeg_header).value();
  context->original_size = static_cast<std::uint32_t>(jpeg.size());

  VecSink coded;
  const ThreadHandoff& h = context->handoffs[0];
  EXPECT_TRUE(ostrel_encode_row_range(context->quantization_tables, r.images, coded, info.truncation, h.first_luma_row,
                                      h.end_luma_row, true, true, true)
                  .ok());
  const auto joined = [](const std::vector<zub::Bytes>& pieces) {
    zub::Bytes out;
    for (const zub::Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  SpanSource streamed_source(coded.out);
  // Streaming true takes the scan-by-scan road and gives one byte string per scan; streaming false
  // returns the whole partition's images.
  auto streamed = decode_partition(*context, 0, streamed_source, true);
  EXPECT_TRUE(streamed.ok()) << (streamed.ok() ? "" : streamed.error().display());
  SpanSource whole_source(coded.out);
  auto whole = decode_partition(*context, 0, whole_source, false);
  EXPECT_TRUE(whole.ok()) << (whole.ok() ? "" : whole.error().display());
  if (!streamed.ok() || !whole.ok()) return true;

  OstrelHeader a;
  a.jpeg_header = context->jpeg_header;
  a.reconstruction = info;
  a.header_read_pos = read_pos;
  // Two copies of the same header, so each finishing road changes only its own; their
  // header_read_pos is compared after both.
  OstrelHeader b = a;
  auto scans = join_scans(std::get<std::vector<zub::Bytes>>(std::move(streamed).value().output), *plan, a);
  std::vector<std::vector<BlockBasedImage>> images;
  images.push_back(std::get<std::vector<BlockBasedImage>>(std::move(whole).value().output));
  auto frame = reassemble_progressive(std::move(images), b, {});
  EXPECT_TRUE(scans.ok() && frame.ok());
  if (!scans.ok() || !frame.ok()) return true;
  const zub::Bytes mine = joined(scans.value());
  EXPECT_TRUE(mine == joined(frame.value()));
  EXPECT_EQ(a.header_read_pos, b.header_read_pos);
  EXPECT_LE(mine.size(), jpeg.size());
  // The joined scans must be a prefix of the file itself, from byte 0.
  EXPECT_TRUE(mine.size() <= jpeg.size() && std::equal(mine.begin(), mine.end(), jpeg.begin()));
  return true;
}

TEST(DecodeJobs, ProgressiveScansWrittenWhileDecodingMatchTheWholeFrameRoad) {
  std::vector<std::string> streamed;
  for (const auto& [name, jpeg] : testing::corpus().files) {
    if (expect_same_progressive_roads(name, jpeg)) streamed.push_back(name);
  }
  for (const char* name : {"prog_q30", "prog_q75", "prog_gray", "prog_restart", "prog_1x1", "prog_2x1",
                           "tran_progressive", "tran_transpose"}) {
    EXPECT_NE(std::find(streamed.begin(), streamed.end(), name), streamed.end()) << name;
  }
}

TEST(DecodeJobs, OnlySequentialFramesOfPlainGeometryStream) {
  const auto& files = testing::corpus().files;
  const auto header_of = [](const zub::Bytes& jpeg) {
    JpegHeader header;
    ReconstructionInfo info;
    Cursor cursor{jpeg, 0};
    EXPECT_TRUE(read_jpeg_file(cursor, header, info, {}).ok());
    return header;
  };
  // A sequential 2x2-subsampled frame streams; a progressive one does not.
  EXPECT_TRUE(streams_by_mcu_row(header_of(files.at("sample_2x2"))));
  EXPECT_FALSE(streams_by_mcu_row(header_of(files.at("prog_q75"))));
  JpegHeader odd = header_of(files.at("gray"));
  // The gray frame made 2x2 still has padded rows equal to mcuv times v_sampling, so only the
  // lone-component rule refuses it.
  odd.components[0].h_sampling = odd.components[0].v_sampling = 2;
  odd.components[0].padded_block_rows = 2 * odd.mcuv;
  EXPECT_FALSE(streams_by_mcu_row(odd));  // a lone component coded block by block
  JpegHeader partial = header_of(files.at("q75"));
  // A scan holding fewer components than the frame is refused.
  partial.scan_component_count = 1;
  EXPECT_FALSE(streams_by_mcu_row(partial));

  // a streaming job holds a few block rows: far less than the frame's blocks
  const JpegHeader big = header_of(files.at("q75"));
  std::uint64_t frame = 0;
  for (std::uint32_t c = 0; c < big.component_count; ++c) frame += big.components[c].padded_block_count;
  // Without the model, a job's rows and summaries must stay under a quarter of the frame's block
  // bytes.
  EXPECT_LT(streaming_job_memory(big) - sizeof(Model), frame * sizeof(AlignedBlock) / 4);
}

TEST(BlockBasedImage, DroppedBlocksAreAFaultToReadAndHeldOnesStay) {
  // 4 blocks wide and 3 rows high, starting at block 0, with room for 12 blocks and a window of 8.
  BlockBasedImage image = BlockBasedImage::for_append(4, 3, 0, 12, 8);
  AlignedBlock b;
  for (std::int16_t i = 0; i < 8; ++i) {
    b.coef[0] = i;
    image.append(b);
  }
  // Dropping the first row makes index 4 the first held block; a dropped index throws logic_error,
  // while an index held but not yet appended reads as zero.
  image.drop_before(4);
  EXPECT_EQ(image.first_block(), 4u);
  EXPECT_EQ(image.get(5).coef[0], 5);
  EXPECT_THROW(image.get(3), std::logic_error);
  EXPECT_EQ(image.get(11).coef[0], 0);  // not decoded yet
  for (std::int16_t i = 8; i < 12; ++i) {
    b.coef[0] = i;
    image.append(b);
  }
  EXPECT_EQ(image.get(11).coef[0], 11);
  // After 12 appends the capacity is full, even though 4 of them were dropped.
  EXPECT_THROW(image.append(b), std::logic_error);  // the partition's count is kept across drops
  // Dropping past the end leaves no block readable.
  image.drop_before(100);
  EXPECT_THROW(image.get(11), std::logic_error);
}

}  // namespace
}  // namespace ostrel
