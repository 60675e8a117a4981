/*
 * Decodes one partition's coefficients and turns them back into JPEG output, and runs such decodes
 * on pool workers that pull WorkItems from a shared, mutex-guarded queue. decode_partition picks
 * one of three roads: a progressive single partition written scan by scan through ScanRecoder, a
 * baseline frame written MCU row by MCU row through PartitionRecoder, or the whole partition
 * decoded first and then either returned as images or recoded at once. On both streaming roads
 * decode_streaming hooks the decoder before each MCU row, so earlier rows are written before
 * drop_rows_above frees them. For that to work, make_partition_images must have sized the images
 * with the matching window.
 */
#include "ostrel/structs/decode_jobs.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include "ostrel/jpeg/bit_writer.h"
#include "ostrel/jpeg/jpeg_write.h"
#include "ostrel/structs/block_context.h"
#include "ostrel/structs/model.h"
#include "ostrel/structs/ostrel_decoder.h"
#include "ostrel/structs/row_schedule.h"
#include "ostrel/structs/simple_threadpool.h"

namespace ostrel {
namespace {

// One queue per start_decode_jobs call, shared through a shared_ptr by every job it starts; the
// mutex guards every access to items.
struct WorkQueue {
  std::mutex mutex;
  std::deque<WorkItem> items;
};

// Each component's coded block-row count from the truncation, never more than four entries
// whatever components_count says; PartitionRecoder hands these to
// RowSpec::get_row_spec_from_index.
std::vector<std::uint32_t> coded_block_rows(const TruncateComponents& t) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t c = 0; c < t.components_count && c < 4; ++c) rows.push_back(t.component_limits[c].coded_block_rows);
  return rows;
}

// Once MCU row `mcu_row` starts, the ones before it are written: only their last
// block row stays, as the context of the rows below.
void drop_rows_above(std::vector<BlockBasedImage>& images, std::uint32_t mcu_row, std::uint32_t mcu_rows) {
  for (BlockBasedImage& image : images) {
    const std::uint32_t rows = mcu_rows == 0 ? 0 : image.original_height() / mcu_rows;
    // rows is the number of block rows one MCU row spans in this image, and kept_row is the first
    // block row of MCU row mcu_row; dropping before block row kept_row - 1 keeps the last row
    // above. For example 16 block rows in 8 MCU rows give rows 2, so at MCU row 3 kept_row is 6
    // and the blocks before row 5 times the width go. At MCU row 0, or when mcu_rows is 0, nothing
    // is dropped.
    const std::uint64_t kept_row = std::uint64_t{mcu_row} * rows;
    if (kept_row >= 1) image.drop_before(static_cast<std::uint32_t>((kept_row - 1) * image.block_width()));
  }
}

// Writes every scan of a progressive frame at once, each MCU row as soon as its
// blocks are decoded: an interleaved scan row by row as the whole-frame road
// does, a single-component scan from where it paused.
class ScanRecoder {
 public:
  // One Scan per planned header, in plan order, each cursor placed at the start of its scan, so
  // indices into scans_ match context.scan_headers.
  explicit ScanRecoder(const DecodeContext& context) : context_(context) {
    for (const JpegHeader& h : context.scan_headers) {
      Scan& s = scans_.emplace_back();
      s.cursor = start_scan_at(h, 0);
    }
  }

  Result<void> write_before(const std::vector<BlockBasedImage>& images, std::uint32_t mcu_row) {
    const std::uint32_t mcu_rows = context_.jpeg_header.mcuv;
    // next_ persists between calls, so each MCU row is written once across all scans; the loop
    // stops before mcu_row, or at the frame's MCU row count when mcu_row is the maximum that ends
    // a decode.
    for (; next_ < mcu_row && next_ < mcu_rows; ++next_) {
      std::array<std::uint32_t, 4> available{};
      for (std::size_t c = 0; c < images.size() && c < 4; ++c) {
        // Block rows of component c complete once MCU row next_ is decoded: with 2 block rows per
        // MCU row, next_ 4 gives 10; a single-component scan is written only as far as these rows.
        available[c] = (next_ + 1) * (images[c].original_height() / mcu_rows);
      }
      for (std::size_t i = 0; i < scans_.size(); ++i) {
        Scan& s = scans_[i];
        if (s.done) continue;
        const JpegHeader& h = context_.scan_headers[i];
        const auto index = static_cast<std::uint32_t>(i);
        // An interleaved scan takes exactly one MCU row per call, passed as next_ times h.mcuh as
        // PartitionRecoder does; its result says whether the scan has finished, after which the
        // scan is skipped.
        if (h.scan_component_count > 1) {
          s.done = OSTREL_TRY(recode_one_mcu_row(s.writer, next_ * h.mcuh, s.last_dc, images, h,
                                                 context_.reconstruction, index));
        } else {
          // A single-component scan resumes from its cursor with the available rows, and only a
          // ScanDone stop marks it finished.
          const ScanStop stop = OSTREL_TRY(write_scan(s.writer, s.cursor, s.last_dc, images, h,
                                                      context_.reconstruction, index, false, &available));
          s.done = stop == ScanStop::ScanDone;
        }
      }
    }
    return ok();
  }

  std::vector<zub::Bytes> finish() {
    std::vector<zub::Bytes> out;
    for (Scan& s : scans_) {
      // Each scan's pending whole bytes are flushed; the outputs keep scan order, matching
      // context.scan_headers.
      s.writer.flush_whole_bytes();
      out.push_back(std::move(s.writer.output_bytes));
    }
    return out;
  }

 private:
  struct Scan {
    // Every scan has its own writer, DC predictions starting at zero, and cursor, so the scans
    // advance independently.
    BitWriter writer{kScanReserve};
    std::array<std::int16_t, 4> last_dc{};
    ScanCursor cursor;
    bool done = false;
  };
  const DecodeContext& context_;
  std::vector<Scan> scans_;
  // The next MCU row to write, one counter for all scans.
  std::uint32_t next_ = 0;
};

// Decodes a partition, handing every MCU row to `recoder` once its blocks are
// all there and dropping the rows no later one needs; the recoder has written
// every row when it returns.
template <class Recoder>
Result<Metrics> decode_streaming(const DecodeContext& context, const ThreadHandoff& h, bool is_last,
                                 std::vector<BlockBasedImage>& images, ByteSource& coded, Recoder& recoder) {
  const TruncateComponents& truncation = context.reconstruction.truncation;
  // Runs before the decoder starts MCU row mcu_row; writing the earlier rows has to come first,
  // since drop_rows_above frees the blocks the writers read.
  const McuRowHook before_row = [&](std::uint32_t mcu_row) -> Result<void> {
    OSTREL_TRY(recoder.write_before(images, mcu_row));
    drop_rows_above(images, mcu_row, truncation.mcu_rows);
    return ok();
  };
  const Metrics decoded = OSTREL_TRY(ostrel_decode_row_range(context.quantization_tables, truncation, images, coded,
                                                             h.first_luma_row, h.end_luma_row, is_last,
                                                             context.wrap16_shared_edges, context.wrap16_dc_edges,
                                                             before_row));
  // The hook fires only before a row starts, so the rows after the last hook call are written
  // here; the maximum row index writes whatever remains.
  OSTREL_TRY(recoder.write_before(images, std::numeric_limits<std::uint32_t>::max()));
  return decoded;
}

Result<PartitionOutput> run_item(const WorkItem& item, MultiplexReader& reader) {
  // Jobs always ask for the streaming road; decode_partition falls back to the whole partition
  // where the frame does not allow it.
  return decode_partition(*item.context, item.partition, reader, true);
}

void decode_job(const std::shared_ptr<WorkQueue>& queue) {
  for (;;) {
    WorkItem item;
    {
      std::lock_guard lock(queue->mutex);
      // Each job pulls from the front until the queue is empty, so items start in queue order; the
      // lock is held only to take an item, never during the decode.
      if (queue->items.empty()) return;
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    Result<PartitionOutput> result = [&]() -> Result<PartitionOutput> {
      // The reader built from the item's block channel and the whole decode run inside the try, so
      // any exception becomes an AssertionFailure result for this partition and the job moves on
      // to the next item.
      try {
        MultiplexReader reader(std::move(item.blocks));
        return run_item(item, reader);
      } catch (const std::exception& e) {
        return OstrelError(ExitCode::AssertionFailure, e.what());
      } catch (...) {
        return OstrelError(ExitCode::AssertionFailure, "unknown panic");
      }
    }();
    // This job's share of the context is released before the result is sent.
    item.context.reset();
    item.result.send(std::move(result));  // dropped when nobody waits any more
  }
}

}  // namespace

void start_decode_jobs(std::vector<WorkItem> items, std::size_t jobs) {
  // The queue outlives this call through the copy each job captures; with jobs 0 it is destroyed
  // here along with its items.
  auto queue = std::make_shared<WorkQueue>();
  for (WorkItem& item : items) queue->items.push_back(std::move(item));
  for (std::size_t j = 0; j < jobs; ++j) default_thread_pool().run([queue] { decode_job(queue); });
}

Result<PartitionOutput> decode_partition(const DecodeContext& context, std::size_t partition, ByteSource& coded,
                                         bool streaming) {
  const auto start = std::chrono::steady_clock::now();
  const ThreadHandoff& h = context.handoffs.at(partition);
  // Only the final handoff is last; make_partition_images likewise runs the last partition to the
  // frame's final luma row.
  const bool is_last = partition + 1 == context.handoffs.size();
  // The scan-by-scan road needs a streaming request, a progressive context and a frame
  // streams_progressive accepts with the planned scan count. Otherwise a baseline frame may still
  // stream by MCU row, and streaming is cleared when neither holds, so the images are reserved
  // whole.
  const bool by_scans = streaming && context.progressive &&
                       streams_progressive(context.jpeg_header, context.reconstruction, context.handoffs,
                                           context.scan_headers.size());
  streaming = by_scans || (streaming && !context.progressive && streams_by_mcu_row(context.jpeg_header));
  std::vector<BlockBasedImage> images = OSTREL_TRY(make_partition_images(context, partition, streaming));
  PartitionOutput out;
  const TruncateComponents& truncation = context.reconstruction.truncation;
  if (by_scans) {
    ScanRecoder recoder(context);
    const Metrics decoded = OSTREL_TRY(decode_streaming(context, h, is_last, images, coded, recoder));
    out.metrics.worker_time += decoded.worker_time;
    out.output = recoder.finish();
  } else if (streaming) {
    PartitionRecoder recoder(context, h);
    const Metrics decoded = OSTREL_TRY(decode_streaming(context, h, is_last, images, coded, recoder));
    out.metrics.worker_time += decoded.worker_time;
    out.output = recoder.finish();
  } else {
    Metrics decoded = OSTREL_TRY(ostrel_decode_row_range(context.quantization_tables, truncation, images, coded,
                                                         h.first_luma_row, h.end_luma_row, is_last,
                                                         context.wrap16_shared_edges, context.wrap16_dc_edges));
    out.metrics.worker_time += decoded.worker_time;
    // Non-streamed progressive partitions return their blocks for a later finishing step; baseline
    // ones are recoded here from the whole images.
    if (context.progressive) {
      out.output = std::move(images);
    } else {
      out.output = OSTREL_TRY(recode_baseline_partition(context, h, images));
    }
  }
  // worker_time adds the decoder's own reported worker time and this call's whole elapsed time.
  out.metrics.worker_time += std::chrono::steady_clock::now() - start;
  return out;
}

Result<std::vector<BlockBasedImage>> make_partition_images(const DecodeContext& context, std::size_t p,
                                                           bool streaming) {
  const JpegHeader& header = context.jpeg_header;
  const ThreadHandoff& h = context.handoffs.at(p);
  // Checked before any component is indexed.
  if (header.component_count == 0 || header.component_count > 4) {
    return err_exit_code(ExitCode::AssertionFailure, "component count out of range");
  }
  const std::uint64_t luma_rows = header.components[0].padded_block_rows;
  // The last partition's end is the frame's last luma row, whatever its handoff says.
  const std::uint64_t end = p + 1 == context.handoffs.size() ? luma_rows : h.end_luma_row;
  // Rows come from the stream: check them before anything is reserved.
  if (luma_rows == 0 || h.first_luma_row > end || end > luma_rows) {
    return err_exit_code(ExitCode::BadOstrelFile, "partition rows out of range");
  }
  std::vector<BlockBasedImage> images;
  for (std::uint32_t c = 0; c < header.component_count; ++c) {
    const ComponentInfo& ci = header.components[c];
    const std::uint64_t blocks = std::uint64_t{ci.padded_block_cols} * ci.padded_block_rows;
    // Each component's share is proportional to the luma rows, with first rounding down and
    // capacity rounding up. For example, with 16 luma rows, a component of 64 blocks and rows 4 to
    // 10, first is 4*64/16 = 16 and capacity is ceil(6*64/16) = 24; checked_cast refuses values
    // past 32 bits.
    const std::uint64_t first = h.first_luma_row * blocks / luma_rows;
    const std::uint64_t capacity = ((end - h.first_luma_row) * blocks + luma_rows - 1) / luma_rows;
    const std::uint32_t first32 = OSTREL_TRY(checked_cast<std::uint32_t>(first));
    const std::uint32_t capacity32 = OSTREL_TRY(checked_cast<std::uint32_t>(capacity));
    // A streaming image keeps v_sampling + 1 block rows, one MCU row plus the row above it that
    // drop_rows_above keeps, capped at the capacity; 0 otherwise. streaming_job_memory counts the
    // same rows.
    const std::uint64_t window = streaming ? std::uint64_t{ci.v_sampling + 1} * ci.padded_block_cols : 0;
    const std::uint32_t window32 = OSTREL_TRY(checked_cast<std::uint32_t>(std::min(window, capacity)));
    images.push_back(
        BlockBasedImage::for_append(ci.padded_block_cols, ci.padded_block_rows, first32, capacity32, window32));
  }
  return images;
}

std::optional<ScanPlan> plan_scans(const zub::Bytes& header_bytes, std::size_t position, const JpegHeader& first,
                                   const OstrelFeatures& features) {
  ScanPlan plan;
  plan.headers.push_back(first);
  JpegHeader header = first;
  for (;;) {
    // A position beyond the header bytes gives no plan.
    if (position > header_bytes.size()) return std::nullopt;
    auto next = read_header_segments(header_bytes, position, header, features);
    if (!next.ok()) return std::nullopt;
    // One segment is recorded after each scan, so on success segments and headers have the same
    // count.
    plan.segments.emplace_back(position, next.value().consumed);
    position += next.value().consumed;
    if (!next.value().has_scan) break;
    // A scan past kMostPlannedScans gives no plan at all rather than a shortened one.
    if (plan.headers.size() == kMostPlannedScans) return std::nullopt;
    plan.headers.push_back(header);
  }
  plan.end = position;
  return plan;
}

bool streams_progressive(const JpegHeader& header, const ReconstructionInfo& info,
                         const std::vector<ThreadHandoff>& handoffs, std::size_t scans) {
  // Only a single partition starting at row 0, which the truncation checks below confirm covers
  // the whole frame, can stream by scans; a file that ended early cannot.
  if (!header.is_progressive() || handoffs.size() != 1 || handoffs[0].first_luma_row != 0) return false;
  if (scans == 0 || scans > kMostPlannedScans || info.ended_early) return false;
  if (header.component_count == 0 || header.component_count > 4 || header.mcuv == 0) return false;
  const TruncateComponents& t = info.truncation;
  if (t.mcu_rows != header.mcuv || t.components_count != header.component_count) return false;
  for (std::uint32_t c = 0; c < header.component_count; ++c) {
    const ComponentInfo& ci = header.components[c];
    // Every component must span whole MCU rows of v_sampling block rows, so each MCU row maps to
    // the same block rows for decoder and writer.
    if (ci.v_sampling == 0 || ci.padded_block_rows != header.mcuv * ci.v_sampling) return false;
    if (t.component_limits[c].coded_block_rows != ci.padded_block_rows ||
        t.component_limits[c].coded_blocks != ci.padded_block_count) {
      return false;
    }
  }
  return true;
}

bool streams_by_mcu_row(const JpegHeader& header) {
  if (header.is_progressive() || header.component_count == 0 || header.component_count > 4) return false;
  // Only a scan holding every component is accepted, and a zero MCU row count is refused.
  if (header.scan_component_count != header.component_count || header.mcuv == 0) return false;
  for (std::uint32_t c = 0; c < header.component_count; ++c) {
    const ComponentInfo& ci = header.components[c];
    if (ci.v_sampling == 0 || ci.padded_block_rows != header.mcuv * ci.v_sampling) return false;
    // a lone component is coded block by block: its MCU rows are block rows only at 1x1
    if (header.component_count == 1 && (ci.h_sampling != 1 || ci.v_sampling != 1)) return false;
  }
  return true;
}

std::uint64_t streaming_job_memory(const JpegHeader& header) {
  std::uint64_t bytes = sizeof(Model);
  for (std::uint32_t c = 0; c < header.component_count && c < 4; ++c) {
    const ComponentInfo& ci = header.components[c];
    // The same window make_partition_images reserves when streaming, plus two rows of neighbour
    // summaries per component.
    bytes += (std::uint64_t{ci.v_sampling} + 1) * ci.padded_block_cols * sizeof(AlignedBlock);
    bytes += 2 * std::uint64_t{ci.padded_block_cols} * sizeof(NeighborSummary);
  }
  return bytes;
}

// The writer continues from the partial byte and bit count the handoff carries, and the DC
// predictions start from the handoff's values.
PartitionRecoder::PartitionRecoder(const DecodeContext& context, const ThreadHandoff& h)
    // The stored length is untrusted: no partition is longer than the file.
    : context_(context),
      handoff_(h),
      writer_(std::min<std::size_t>(h.scan_length, context.original_size), h.partial_byte, h.partial_bit_count),
      last_dc_(h.dc_predictors),
      coded_rows_(coded_block_rows(context.reconstruction.truncation)) {}

Result<void> PartitionRecoder::write_before(const std::vector<BlockBasedImage>& images, std::uint32_t mcu_row) {
  const JpegHeader& header = context_.jpeg_header;
  const ReconstructionInfo& info = context_.reconstruction;
  // next_ and ended_ persist between calls. Returning at the first spec at or past mcu_row leaves
  // next_ on it, so the next call resumes there. Skipped specs and those above the partition are
  // passed, and the frame's end or a row past the partition's end stops the recoder for good.
  for (; !ended_; ++next_) {
    const RowSpec spec = RowSpec::get_row_spec_from_index(next_, images, info.truncation.mcu_rows, coded_rows_);
    if (spec.done) break;
    if (spec.mcu_row_index >= mcu_row) return ok();
    if (spec.skip || spec.min_row_luma_y < handoff_.first_luma_row) continue;
    if (spec.next_row_luma_y > handoff_.end_luma_row) break;
    // Only the spec that completes an MCU row writes it, once all its block rows are decoded.
    if (!spec.last_row_to_complete_mcu) continue;
    OSTREL_TRY(recode_one_mcu_row(writer_, spec.mcu_row_index * header.mcuh, last_dc_, images, header, info, 0));
  }
  ended_ = true;
  return ok();
}

zub::Bytes PartitionRecoder::finish() {
  writer_.flush_whole_bytes();
  zub::Bytes out = std::move(writer_.output_bytes);
  // The output is never longer than the stored scan length.
  if (out.size() > handoff_.scan_length) out.resize(handoff_.scan_length);
  return out;
}

Result<zub::Bytes> recode_baseline_partition(const DecodeContext& context, const ThreadHandoff& h,
                                             const std::vector<BlockBasedImage>& images) {
  PartitionRecoder recoder(context, h);
  // With the maximum row index, every row of the partition is written in one call.
  OSTREL_TRY(recoder.write_before(images, std::numeric_limits<std::uint32_t>::max()));
  return recoder.finish();
}

}  // namespace ostrel
