#include "ostrel/structs/decode_jobs.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "ostrel/jpeg/bit_writer.h"
#include "ostrel/jpeg/jpeg_write.h"
#include "ostrel/structs/ostrel_decoder.h"
#include "ostrel/structs/row_schedule.h"
#include "ostrel/structs/simple_threadpool.h"

namespace ostrel {
namespace {

struct WorkQueue {
  std::mutex mutex;
  std::deque<WorkItem> items;
};

std::vector<std::uint32_t> coded_block_rows(const TruncateComponents& t) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t c = 0; c < t.components_count && c < 4; ++c) rows.push_back(t.component_limits[c].coded_block_rows);
  return rows;
}

Result<PartitionOutput> run_item(const WorkItem& item, MultiplexReader& reader) {
  const auto start = std::chrono::steady_clock::now();
  const DecodeContext& context = *item.context;
  const ThreadHandoff& h = context.handoffs.at(item.partition);
  const bool is_last = item.partition + 1 == context.handoffs.size();
  std::vector<BlockBasedImage> images = OSTREL_TRY(make_partition_images(context, item.partition));
  PartitionOutput out;
  Metrics decoded = OSTREL_TRY(ostrel_decode_row_range(context.quantization_tables, context.reconstruction.truncation,
                                                       images, reader, h.first_luma_row, h.end_luma_row, is_last,
                                                       context.wrap16_shared_edges, context.wrap16_dc_edges));
  out.metrics.worker_time += decoded.worker_time;
  if (context.progressive) {
    out.output = std::move(images);
  } else {
    out.output = OSTREL_TRY(recode_baseline_partition(context, h, images));
  }
  out.metrics.worker_time += std::chrono::steady_clock::now() - start;
  return out;
}

void decode_job(const std::shared_ptr<WorkQueue>& queue) {
  for (;;) {
    WorkItem item;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->items.empty()) return;
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    Result<PartitionOutput> result = [&]() -> Result<PartitionOutput> {
      try {
        MultiplexReader reader(std::move(item.blocks));
        return run_item(item, reader);
      } catch (const std::exception& e) {
        return OstrelError(ExitCode::AssertionFailure, e.what());
      } catch (...) {
        return OstrelError(ExitCode::AssertionFailure, "unknown panic");
      }
    }();
    item.context.reset();
    item.result.send(std::move(result));  // dropped when nobody waits any more
  }
}

}  // namespace

void start_decode_jobs(std::vector<WorkItem> items, std::size_t jobs) {
  auto queue = std::make_shared<WorkQueue>();
  for (WorkItem& item : items) queue->items.push_back(std::move(item));
  for (std::size_t j = 0; j < jobs; ++j) default_thread_pool().run([queue] { decode_job(queue); });
}

Result<std::vector<BlockBasedImage>> make_partition_images(const DecodeContext& context, std::size_t p) {
  const JpegHeader& header = context.jpeg_header;
  const ThreadHandoff& h = context.handoffs.at(p);
  if (header.component_count == 0 || header.component_count > 4) {
    return err_exit_code(ExitCode::AssertionFailure, "component count out of range");
  }
  const std::uint64_t luma_rows = header.components[0].padded_block_rows;
  const std::uint64_t end = p + 1 == context.handoffs.size() ? luma_rows : h.end_luma_row;
  // Rows come from the stream: check them before anything is reserved.
  if (luma_rows == 0 || h.first_luma_row > end || end > luma_rows) {
    return err_exit_code(ExitCode::BadOstrelFile, "partition rows out of range");
  }
  std::vector<BlockBasedImage> images;
  for (std::uint32_t c = 0; c < header.component_count; ++c) {
    const ComponentInfo& ci = header.components[c];
    const std::uint64_t blocks = std::uint64_t{ci.padded_block_cols} * ci.padded_block_rows;
    const std::uint64_t first = h.first_luma_row * blocks / luma_rows;
    const std::uint64_t capacity = ((end - h.first_luma_row) * blocks + luma_rows - 1) / luma_rows;
    const std::uint32_t first32 = OSTREL_TRY(checked_cast<std::uint32_t>(first));
    const std::uint32_t capacity32 = OSTREL_TRY(checked_cast<std::uint32_t>(capacity));
    images.push_back(BlockBasedImage::for_append(ci.padded_block_cols, ci.padded_block_rows, first32, capacity32));
  }
  return images;
}

Result<zub::Bytes> recode_baseline_partition(const DecodeContext& context, const ThreadHandoff& h,
                                             const std::vector<BlockBasedImage>& images) {
  const JpegHeader& header = context.jpeg_header;
  const ReconstructionInfo& info = context.reconstruction;
  // The stored length is untrusted: no partition is longer than the file.
  BitWriter writer(std::min<std::size_t>(h.scan_length, context.original_size), h.partial_byte,
                   h.partial_bit_count);
  std::array<std::int16_t, 4> last_dc = h.dc_predictors;
  const std::vector<std::uint32_t> rows = coded_block_rows(info.truncation);
  for (std::uint32_t i = 0;; ++i) {
    const RowSpec spec = RowSpec::get_row_spec_from_index(i, images, info.truncation.mcu_rows, rows);
    if (spec.done) break;
    if (spec.skip || spec.min_row_luma_y < h.first_luma_row) continue;
    if (spec.next_row_luma_y > h.end_luma_row) break;
    if (!spec.last_row_to_complete_mcu) continue;
    OSTREL_TRY(recode_one_mcu_row(writer, spec.mcu_row_index * header.mcuh, last_dc, images, header, info, 0));
  }
  writer.flush_whole_bytes();
  zub::Bytes out = std::move(writer.output_bytes);
  if (out.size() > h.scan_length) out.resize(h.scan_length);
  return out;
}

}  // namespace ostrel
