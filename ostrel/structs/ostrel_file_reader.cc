/*
 * Turns an ostrel stream back into the original JPEG bytes through a state machine that
 * process_buffer advances as slices arrive. The fixed header gives the sizes, the deflated header
 * yields the stored JPEG header and the partition records, and the "CMP" marker starts partition
 * jobs on a multiplexer. Once the input is marked complete, the 4-byte trailer is checked and the
 * partition outputs become JPEG pieces by one of three paths: streamed progressive scans, merged
 * progressive images, or baseline scan bytes. The rest of the stored header and the trailing bytes
 * follow, and the pieces are trimmed to the original size. The pieces wait in a deque, so no JPEG
 * byte reaches the sink before the input is complete.
 */
#include "ostrel/structs/ostrel_file_reader.h"

#include <cstring>
#include <variant>
#include <string>

#include "ostrel/jpeg/bit_writer.h"
#include "ostrel/jpeg/jpeg_write.h"
#include "ostrel/structs/decode_jobs.h"
#include "ostrel/structs/quantization_tables.h"
#include "ostrel/structs/row_schedule.h"

namespace ostrel {
namespace {

// Reads four bytes as a little-endian unsigned value: bytes 10 20 00 00 give 0x2010.
std::uint32_t le32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

OstrelFileReader::OstrelFileReader(const OstrelFeatures& features)
    : features_(features), header_(std::make_unique<OstrelHeader>()) {}

OstrelFileReader::~OstrelFileReader() = default;

// Each loop pass runs the step for the current state. A step whose bytes have not all arrived
// leaves state_ unchanged, so the same step runs again on a later call.
Result<bool> OstrelFileReader::process_buffer(zub::ByteView input, bool input_complete, ByteSink& output) {
  // After a call has marked the input complete, later calls may only pass empty slices. This keeps
  // total_input_len_ equal to the length the trailer is checked against.
  if (!input.empty() && input_complete_) {
    return err_exit_code(ExitCode::SyntaxError, "ERROR: input was marked as complete but more data was provided");
  }
  // Counted before any parsing, so the total includes the 4 trailer bytes themselves.
  total_input_len_ += input.size();
  PartialBuffer buffer{input, carry_over_, true};
  while (buffer.continue_processing) {
    switch (state_) {
      case ReadFixedHeader:
        OSTREL_TRY(read_fixed_header(buffer));
        break;
      case ReadCompressedHeader: {
        // The whole deflated header is taken in one piece; until compressed_length_ bytes are
        // available the state does not advance.
        const std::optional<zub::Bytes> compressed = buffer.take(compressed_length_, 0);
        if (!compressed) break;
        OSTREL_TRY(header_->read_compressed_ostrel_header(*compressed, features_));
        state_ = ReadCmpMarker;
        break;
      }
      case ReadCmpMarker: {
        const std::optional<zub::Bytes> marker = buffer.take(3, 0);
        if (!marker) break;
        if (std::memcmp(marker->data(), "CMP", 3) != 0) {
          return err_exit_code(ExitCode::BadOstrelFile, "CMP marker not found");
        }
        OSTREL_TRY(process_cmp());
        break;
      }
      case ReadProgressiveData:
      case ReadBaselineData:
        // The multiplexer takes partition bytes from the buffer for the jobs. The jobs are joined
        // and the trailer read only once the buffer has stopped and the caller has declared the
        // input complete.
        OSTREL_TRY(multiplexer_->route(buffer));
        if (!buffer.continue_processing && input_complete) OSTREL_TRY(finish_partitions(buffer));
        break;
      case AppendTail:
        append_tail();
        break;
      case WriteOutput:
        OSTREL_TRY(write_output(output));
        // Reached on the call after the partitions finish; true is returned at once, and later
        // calls land in Finished.
        if (input_complete) input_complete_ = true;
        return true;
      case Finished:
        if (input_complete) input_complete_ = true;
        return true;
    }
  }
  // A complete input that leaves the reader still in a header or partition state is truncated, so
  // the call fails rather than returning false.
  if (input_complete) {
    input_complete_ = true;
    if (state_ <= ReadBaselineData) {
      return err_exit_code(ExitCode::SyntaxError, "ERROR: input was marked as complete, but the decoder in state Discriminant(" +
                                                      std::to_string(state_) + ") still needs more data");
    }
  }
  // False means more calls are needed: either more input, or the output step still pending after
  // the partitions finished.
  return state_ == Finished;
}

Result<void> OstrelFileReader::read_fixed_header(PartialBuffer& buffer) {
  // Nothing is consumed until the whole fixed header is present.
  const std::optional<zub::Bytes> fixed = buffer.take(kFixedHeaderSize, 0);
  if (!fixed) return ok();
  const std::uint8_t* b = fixed->data();
  if (b[0] != 0xCF || b[1] != 0x84) return err_exit_code(ExitCode::BadOstrelFile, "header doesn't match");
  if (b[2] != 1) {
    return err_exit_code(ExitCode::VersionUnsupported, "incompatible file with version " + std::to_string(b[2]));
  }
  // Setting bit 1 maps both 'X' (0x58), written for progressive files, and 'Z' (0x5A), written for
  // baseline ones, to 'Z'. These are the only two type bytes that pass.
  if ((b[3] | 2) != 'Z') {
    return err_exit_code(ExitCode::BadOstrelFile, "Unknown filetype in header " + std::to_string(b[3]));
  }
  // With "MS" at offset 8, bytes 10–13 hold the inflated section size, byte 14 the edge flags,
  // byte 15 the format version and bytes 16–19 the revision. Without it, the revision sits at
  // 8–11. Both layouts keep the original size at 20 and the deflated length at 24.
  if (b[8] == 'M' && b[9] == 'S') {
    header_->uncompressed_header_size = le32(b + 10);
    // The stored edge flags replace the configured features only when bit 7 marks them present,
    // which write_ostrel_header always sets.
    if (b[14] & 0x80) {
      features_.wrap16_shared_edges = (b[14] & 1) != 0;
      features_.wrap16_dc_edges = (b[14] & 2) != 0;
    }
    header_->format_version = b[15];
    std::memcpy(header_->revision.data(), b + 16, 4);
  } else {
    std::memcpy(header_->revision.data(), b + 8, 4);
  }
  header_->original_size = le32(b + 20);
  compressed_length_ = le32(b + 24);
  state_ = ReadCompressedHeader;
  return ok();
}

// Builds the context that every partition job shares, then a multiplexer with one slot per
// partition record, capped by max_threads for running jobs. state_ is set before the multiplexer
// is created, but both are in place before the next loop pass routes data.
Result<void> OstrelFileReader::process_cmp() {
  auto context = std::make_shared<DecodeContext>();
  context->quantization_tables = OSTREL_TRY(construct_quantization_tables(header_->jpeg_header));
  context->progressive = header_->jpeg_header.is_progressive();
  context->jpeg_header = header_->jpeg_header;
  {
    // the jobs need none of the file's own header and tail bytes: no copy of them
    ReconstructionInfo& info = header_->reconstruction;
    // Moving the two buffers out around the copy keeps context->reconstruction from duplicating
    // them. After the block, info holds them again for append_tail and process_baseline.
    zub::Bytes header_bytes = std::move(info.header_bytes), trailing_bytes = std::move(info.trailing_bytes);
    context->reconstruction = info;
    info.header_bytes = std::move(header_bytes);
    info.trailing_bytes = std::move(trailing_bytes);
  }
  context->handoffs = header_->thread_handoffs;
  context->wrap16_shared_edges = features_.wrap16_shared_edges;
  context->wrap16_dc_edges = features_.wrap16_dc_edges;
  context->original_size = header_->original_size;
  // Scans are written during decoding only for a progressive file with a single partition, and
  // only when plan_scans succeeds and streams_progressive accepts the plan. The scan headers go to
  // the job, and plan_ keeps the segment positions join_scans needs, which is why its header list
  // is emptied.
  if (context->progressive && header_->thread_handoffs.size() == 1) {
    // planned up front, every scan is written while the one partition decodes
    std::optional<ScanPlan> plan = plan_scans(header_->reconstruction.header_bytes, header_->header_read_pos,
                                              header_->jpeg_header, features_);
    if (plan && streams_progressive(header_->jpeg_header, header_->reconstruction, header_->thread_handoffs,
                                    plan->headers.size())) {
      context->scan_headers = std::move(plan->headers);
      plan->headers.clear();
      plan_ = std::move(plan);
    }
  }
  state_ = context->progressive ? ReadProgressiveData : ReadBaselineData;
  multiplexer_ = std::make_unique<MultiplexReaderState>(header_->thread_handoffs.size(), features_.max_threads,
                                                        std::move(context));
  return ok();
}

// The trailer holds the length of the whole stream, trailer included: a 5000-byte stream must end
// in 88 13 00 00. A missing trailer counts as a length mismatch.
Result<void> OstrelFileReader::verify_eof_file_size(std::uint64_t expected, PartialBuffer& buffer) {
  const std::optional<zub::Bytes> trailer = buffer.take(4, 0);
  if (!trailer) return err_exit_code(ExitCode::VerificationLengthMismatch, "Missing EOF file size");
  const std::uint64_t v = le32(trailer->data());
  if (v != expected) {
    return err_exit_code(ExitCode::VerificationLengthMismatch, "ERROR mismatch input_len = " + std::to_string(v) +
                                                                   ", decoded_len = " + std::to_string(expected));
  }
  return ok();
}

Result<void> OstrelFileReader::finish_partitions(PartialBuffer& buffer) {
  OSTREL_TRY(verify_eof_file_size(total_input_len_, buffer));
  // The multiplexer collects every partition's output and adds its metrics, and is released
  // afterwards; from here the reader no longer routes data.
  std::vector<PartitionOutput> outputs = OSTREL_TRY(multiplexer_->complete(metrics_));
  multiplexer_.reset();
  std::vector<zub::Bytes> pieces;
  // The streamed path needs a kept plan and a single output that already holds scan bytes. Other
  // progressive outputs hold images and are merged, and each baseline output is one partition's
  // scan bytes, taken in partition order.
  if (state_ == ReadProgressiveData && plan_ && outputs.size() == 1 &&
      std::holds_alternative<std::vector<zub::Bytes>>(outputs[0].output)) {
    pieces = OSTREL_TRY(join_scans(std::get<std::vector<zub::Bytes>>(std::move(outputs[0].output)), *plan_, *header_));
  } else if (state_ == ReadProgressiveData) {
    std::vector<std::vector<BlockBasedImage>> images;
    for (PartitionOutput& o : outputs) images.push_back(std::move(std::get<0>(o.output)));
    pieces = OSTREL_TRY(reassemble_progressive(std::move(images), *header_, features_));
  } else {
    std::vector<zub::Bytes> scans;
    for (PartitionOutput& o : outputs) scans.push_back(std::move(std::get<1>(o.output)));
    pieces = process_baseline(*header_, std::move(scans));
  }
  pieces_.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  // This ends the loop for this call, so process_buffer returns false with the input complete. The
  // tail is appended and the output written on the caller's next call, which must pass an empty
  // slice.
  buffer.continue_processing = false;
  state_ = AppendTail;
  return ok();
}

// Appends the stored header bytes after the last scan read (header_read_pos, clamped to the header
// size) and the trailing bytes, which default to FF D9. The pieces are then cut from the end to
// original_size.
void OstrelFileReader::append_tail() {
  const zub::Bytes& raw = header_->reconstruction.header_bytes;
  const std::size_t from = std::min(header_->header_read_pos, raw.size());
  pieces_.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(from), raw.end());
  pieces_.push_back(std::move(header_->reconstruction.trailing_bytes));
  std::uint64_t total = 0;
  for (const zub::Bytes& p : pieces_) total += p.size();
  // Trimming drops whole pieces from the back, then shortens the last one. For pieces of 100, 50
  // and 2 bytes and an original size of 120, the excess is 32: the 2-byte piece goes (30 left) and
  // the 50-byte piece is cut to 20.
  if (total > header_->original_size) {
    std::uint64_t excess = total - header_->original_size;
    while (excess > 0 && !pieces_.empty() && pieces_.back().size() <= excess) {
      excess -= pieces_.back().size();
      pieces_.pop_back();
    }
    if (excess > 0 && !pieces_.empty()) pieces_.back().resize(pieces_.back().size() - excess);
  }
  written_ = 0;
  state_ = WriteOutput;
}

// A failed write returns with that piece still at the front and state_ unchanged.
Result<void> OstrelFileReader::write_output(ByteSink& output) {
  while (!pieces_.empty()) {
    const zub::Bytes& first = pieces_.front();
    OSTREL_TRY(output.write_all(zub::ByteView(first).subspan(written_)));
    pieces_.pop_front();
    written_ = 0;
  }
  state_ = Finished;
  return ok();
}

std::vector<zub::Bytes> process_baseline(const OstrelHeader& header, std::vector<zub::Bytes> partitions) {
  const ReconstructionInfo& info = header.reconstruction;
  std::vector<zub::Bytes> pieces;
  zub::Bytes first = {0xFF, 0xD8};
  // Clamped so a read position past the stored header copies the whole header.
  const std::size_t end = std::min(header.header_read_pos, info.header_bytes.size());
  first.insert(first.end(), info.header_bytes.begin(), info.header_bytes.begin() + static_cast<std::ptrdiff_t>(end));
  pieces.push_back(std::move(first));
  for (zub::Bytes& p : partitions) pieces.push_back(std::move(p));
  if (!info.restart_errors.empty()) {
    const std::uint32_t m = info.restart_errors[0];
    const JpegHeader& jh = header.jpeg_header;
    // b is the index of the last restart interval, so the excess markers continue the RSTn cycle
    // after it. With 100 MCUs and an interval of 10, b is 9, and two excess markers come out as FF
    // D1 FF D2.
    const std::uint32_t b = jh.restart_interval != 0 && jh.mcu_count > 0 ? (jh.mcu_count - 1) / jh.restart_interval : 0;
    zub::Bytes markers;
    for (std::uint32_t i = 0; i < m; ++i) {
      markers.push_back(0xFF);
      markers.push_back(static_cast<std::uint8_t>(0xD0 + (b + i) % 8));
    }
    pieces.push_back(std::move(markers));
  }
  return pieces;
}

Result<std::vector<zub::Bytes>> join_scans(std::vector<zub::Bytes> scans, const ScanPlan& plan, OstrelHeader& header) {
  // Each scan is paired with the header segment recorded after it, so the counts must agree.
  if (scans.size() != plan.segments.size()) return err_exit_code(ExitCode::AssertionFailure, "scan count differs");
  const zub::Bytes& raw = header.reconstruction.header_bytes;
  std::vector<zub::Bytes> pieces;
  zub::Bytes first = {0xFF, 0xD8};
  // Not clamped: the read position comes from the stored header's own parse.
  first.insert(first.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header.header_read_pos));
  pieces.push_back(std::move(first));
  for (std::size_t s = 0; s < scans.size(); ++s) {
    pieces.push_back(std::move(scans[s]));
    const auto [from, length] = plan.segments[s];
    pieces.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(from),
                        raw.begin() + static_cast<std::ptrdiff_t>(from + length));
  }
  // Moved to the end of the last planned segment, so append_tail adds only what follows it.
  header.header_read_pos = plan.end;
  return pieces;
}

Result<std::vector<zub::Bytes>> reassemble_progressive(std::vector<std::vector<BlockBasedImage>> partitions,
                                                       OstrelHeader& header, const OstrelFeatures& features) {
  if (partitions.empty()) return err_exit_code(ExitCode::BadOstrelFile, "stream holds no partitions");
  std::vector<BlockBasedImage> merged;
  const std::size_t components = partitions[0].size();
  for (std::size_t c = 0; c < components; ++c) {
    std::uint64_t total = 0;
    for (const auto& p : partitions) {
      if (p.size() != components) return err_exit_code(ExitCode::AssertionFailure, "component count differs");
      total += p[c].held_blocks();
    }
    const BlockBasedImage& head = partitions[0][c];
    const std::uint32_t block_width = head.block_width(), original_height = head.original_height();
    // The first partition must begin at block 0, and each later one exactly where the merged
    // blocks end. For partitions holding 120 and 80 blocks, the second must start at 120, and the
    // merged image holds 200.
    if (head.first_block() != 0) {
      return err_exit_code(ExitCode::AssertionFailure, "previous content should match new content");
    }
    if (partitions.size() == 1) {  // already whole: no copy
      merged.push_back(std::move(partitions[0][c]));
      continue;
    }
    // Sized from the summed block counts, which must fit 32 bits.
    BlockBasedImage image = BlockBasedImage::for_append(block_width, original_height, 0,
                                                        OSTREL_TRY(checked_cast<std::uint32_t>(total)));
    for (std::size_t p = 0; p < partitions.size(); ++p) {
      const BlockBasedImage& part = partitions[p][c];
      if (part.first_block() != image.held_blocks()) {
        return err_exit_code(ExitCode::AssertionFailure, "previous content should match new content");
      }
      if (part.block_width() != block_width) {
        return err_exit_code(ExitCode::AssertionFailure, "all block_width must match");
      }
      if (part.original_height() != original_height) {
        return err_exit_code(ExitCode::AssertionFailure, "all original_height must match");
      }
      for (std::uint32_t i = 0; i < part.held_blocks(); ++i) image.append(part.get(part.first_block() + i));
      // merged: its copy goes now, so the coefficients are held about once
      partitions[p][c] = BlockBasedImage();
    }
    merged.push_back(std::move(image));
  }
  partitions.clear();

  ReconstructionInfo& info = header.reconstruction;
  JpegHeader& jh = header.jpeg_header;
  std::vector<zub::Bytes> pieces;
  zub::Bytes first = {0xFF, 0xD8};
  const zub::Bytes& raw = info.header_bytes;
  first.insert(first.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header.header_read_pos));
  pieces.push_back(std::move(first));
  std::vector<std::uint32_t> rows;
  // Coded block rows per component, at most four, bound how far RowSpec walks each component.
  for (std::uint32_t c = 0; c < info.truncation.components_count && c < 4; ++c) {
    rows.push_back(info.truncation.component_limits[c].coded_block_rows);
  }
  // Each pass writes one scan with fresh DC predictors. recode_one_mcu_row returns true to end the
  // scan before the rows run out.
  for (std::uint32_t scan = 0;; ++scan) {
    BitWriter writer(131072);
    std::array<std::int16_t, 4> last_dc{};
    for (std::uint32_t i = 0;; ++i) {
      const RowSpec spec = RowSpec::get_row_spec_from_index(i, merged, jh.mcuv, rows);
      if (spec.done) break;
      // Only the row spec that completes an MCU row triggers recoding, starting at that row's
      // first MCU (row index times MCUs per row).
      if (spec.skip || !spec.last_row_to_complete_mcu) continue;
      if (OSTREL_TRY(recode_one_mcu_row(writer, spec.mcu_row_index * jh.mcuh, last_dc, merged, jh, info, scan))) break;
    }
    writer.flush_whole_bytes();
    pieces.push_back(std::move(writer.output_bytes));
    // The stored header segments after the scan become the next piece, and the read position
    // advances past them. The loop ends after the segments that hold no further scan, whose bytes
    // are still emitted here.
    const ParseSegmentResult next = OSTREL_TRY(read_header_segments(raw, header.header_read_pos, jh, features));
    pieces.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(header.header_read_pos),
                        raw.begin() + static_cast<std::ptrdiff_t>(header.header_read_pos + next.consumed));
    header.header_read_pos += next.consumed;
    if (!next.has_scan) break;
  }
  return pieces;
}

}  // namespace ostrel
