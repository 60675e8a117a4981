/*
 * Turns a whole JPEG into an ostrel stream. The scan reader yields partition candidates with their
 * byte offsets, and choose_partitions merges runs of neighbouring candidates into at most
 * min(thread limit, 16) partitions, fewer for small scans. encode_ostrel_stream then writes the
 * header, runs one coding job per partition through multiplex_write, and ends with the length
 * trailer. A CountingSink wraps the output so the trailer can count every byte written before it.
 * The header must go out before the partition blocks, and the trailer only after multiplex_write
 * returns.
 */
#include "ostrel/structs/ostrel_stream_encoder.h"

#include "ostrel/jpeg/cursor.h"
#include "ostrel/structs/multiplexer.h"
#include "ostrel/structs/ostrel_encoder.h"
#include "ostrel/structs/quantization_tables.h"

namespace ostrel {
namespace {

// Forwards each write and adds its size to count only after the inner write succeeded, so count is
// the number of bytes the inner sink accepted.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  Result<void> write_all(zub::ByteView bytes) override {
    OSTREL_TRY(inner_.write_all(bytes));
    count += bytes.size();
    return ok();
  }
  std::uint64_t count = 0;

 private:
  ByteSink& inner_;
};

// Joins candidates first..last inclusive into one partition. DC predictors, first row, offset and
// partial bits come from the first; the end row comes from the last. The length runs from the
// first offset to the last candidate's end, so offsets 0 and 250 with a last length of 150 give
// 400.
ThreadHandoff merge(const std::vector<ThreadHandoff>& c, std::size_t first, std::size_t last) {
  ThreadHandoff h = c[first];
  h.end_luma_row = c[last].end_luma_row;
  h.scan_length = static_cast<std::uint32_t>(std::uint64_t{c[last].scan_offset} - c[first].scan_offset +
                                             c[last].scan_length);
  return h;
}

}  // namespace

Result<std::vector<ThreadHandoff>> choose_partitions(
    const std::vector<std::pair<std::uint64_t, RestartSegmentCodingInfo>>& candidates, std::uint64_t end_position,
    std::uint32_t thread_limit) {
  if (candidates.empty()) return err_exit_code(ExitCode::UnsupportedJpeg, "no partition candidates");
  std::vector<ThreadHandoff> c;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& [offset, info] = candidates[i];
    // Each candidate runs up to the next candidate's offset, and the last one up to end_position;
    // a next offset below this one gives length 0 instead of wrapping.
    const std::uint64_t next = i + 1 < candidates.size() ? candidates[i + 1].first : end_position;
    ThreadHandoff h;
    h.dc_predictors = info.dc_predictors;
    h.first_luma_row = info.first_luma_row;
    h.end_luma_row = info.end_luma_row;
    // Offsets and lengths beyond 32 bits fail here rather than being truncated.
    h.scan_offset = OSTREL_TRY(checked_cast<std::uint32_t>(offset));
    h.scan_length = OSTREL_TRY(checked_cast<std::uint32_t>(next >= offset ? next - offset : 0));
    h.partial_byte = info.partial_byte;
    h.partial_bit_count = info.partial_bit_count;
    c.push_back(h);
  }
  const std::size_t n = c.size();
  const std::size_t cap = std::min<std::size_t>(thread_limit, kMaxPartitions);
  // Starts from half the candidate count, at least 1, capped by the thread limit and 16; 20
  // candidates with limit 8 give min(10, 8) = 8.
  std::size_t p = n / 2 < cap ? std::max<std::size_t>(n / 2, 1) : cap;
  // The size rule: up to 124999 scan bytes forces one partition, below 250000 at most two, below
  // 500000 at most four.
  const std::uint64_t total = std::uint64_t{c.back().scan_offset} - c.front().scan_offset + c.back().scan_length;
  if (total <= 124999) {
    p = 1;
  } else if (total < 250000) {
    p = std::min<std::size_t>(p, 2);
  } else if (total < 500000) {
    p = std::min<std::size_t>(p, 4);
  }
  // A thread limit of 0 makes cap 0; this keeps at least one partition.
  p = std::max<std::size_t>(p, 1);
  if (p == 1) return std::vector<ThreadHandoff>{merge(c, 0, n - 1)};
  std::vector<ThreadHandoff> out;
  std::size_t start = 0;
  // Cuts are spread evenly in float: 20 candidates in 8 partitions give step 2.5, so groups end at
  // indices 2, 5, 7, 10, 12, 15 and 17, and the last group is 18..19.
  const float step = static_cast<float>(n) / static_cast<float>(p);
  for (std::size_t i = 0; i + 1 < p; ++i) {
    const std::size_t split = static_cast<std::size_t>(static_cast<float>(i + 1) * step);
    out.push_back(merge(c, start, split));
    start = split + 1;
  }
  out.push_back(merge(c, start, n - 1));
  return out;
}

Result<void> encode_ostrel_stream(zub::ByteView jpeg, const OstrelFeatures& features, ByteSink& out) {
  auto header = std::make_unique<OstrelHeader>();
  header->format_version = '5';
  Cursor cursor{jpeg, 0};
  JpegReadResult read = OSTREL_TRY(read_jpeg_file(cursor, header->jpeg_header, header->reconstruction, features));
  header->thread_handoffs = OSTREL_TRY(choose_partitions(read.partitions, read.end_position, features.max_threads));
  // cursor.pos is how far the reader consumed and becomes the recorded original size.
  if (cursor.pos > features.max_jpeg_file_size) {
    return err_exit_code(ExitCode::UnsupportedJpeg, "file is too large to encode, increase max_jpeg_file_size");
  }
  header->original_size = static_cast<std::uint32_t>(cursor.pos);

  CountingSink counted(out);
  OSTREL_TRY(header->write_ostrel_header(counted, features.wrap16_shared_edges, features.wrap16_dc_edges));
  const std::vector<QuantizationTables> tables = OSTREL_TRY(construct_quantization_tables(header->jpeg_header));
  const OstrelHeader& h = *header;
  const std::size_t partitions = h.thread_handoffs.size();
  // Job i codes partition i's luma rows through its own writer, and only the final index is
  // flagged as the last partition.
  OSTREL_TRY(multiplex_write(counted, partitions, [&](MultiplexWriter& writer, std::size_t i) -> Result<Metrics> {
    const ThreadHandoff& part = h.thread_handoffs.at(i);
    return ostrel_encode_row_range(tables, read.images, writer, h.reconstruction.truncation, part.first_luma_row,
                                   part.end_luma_row, i + 1 == partitions, features.wrap16_shared_edges,
                                   features.wrap16_dc_edges);
  }));
  // The trailer's 4 bytes count themselves; the total is stored little-endian, and a total above
  // 32 bits fails.
  const std::uint64_t total = counted.count + 4;
  const std::uint32_t total32 = OSTREL_TRY(checked_cast<std::uint32_t>(total));
  const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(total32), static_cast<std::uint8_t>(total32 >> 8),
                                   static_cast<std::uint8_t>(total32 >> 16), static_cast<std::uint8_t>(total32 >> 24)};
  OSTREL_TRY(counted.write_all(trailer));
  return ok();
}

}  // namespace ostrel
