// The decode jobs: on pool workers, each takes partitions from the decode's work
// queue in order and decodes the partition's coefficients from its blocks. Where
// the frame allows, the JPEG bytes are written MCU row by MCU row as the rows
// come, and the images hold only the rows still needed (a decoder's memory is a
// few block rows, not the frame); otherwise the images hold the partition whole
// and go to the finishing step of the variant. Any failure, an escaping
// exception included, becomes that partition's result; the worker survives and
// takes the next item.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/jpeg/bit_writer.h"
#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/metrics.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"
#include "ostrel/structs/byte_io.h"
#include "ostrel/structs/channel.h"
#include "ostrel/structs/multiplexer.h"
#include "ostrel/structs/ostrel_header.h"
#include "ostrel/structs/quantization_tables.h"

namespace ostrel {

// The scans of a progressive file as the stored header lays them out: each scan's
// header state, and after each scan the header segments that follow it.
struct ScanPlan {
  std::vector<JpegHeader> headers;
  std::vector<std::pair<std::size_t, std::size_t>> segments;  // offset and length in the header bytes
  std::size_t end = 0;                                         // where the last segment ends
};

// A scan writer's first reservation.
constexpr std::size_t kScanReserve = 131072;

// Most scans a plan holds: each costs a copy of the header state.
constexpr std::size_t kMostPlannedScans = 64;

// Walks the stored header bytes from `position` (just after the first scan's
// header, whose state is `first`); nothing when a segment does not parse or the
// file has more than kMostPlannedScans scans.
std::optional<ScanPlan> plan_scans(const zub::Bytes& header_bytes, std::size_t position, const JpegHeader& first,
                                   const OstrelFeatures& features);

// Shared read-only by every job of one decode.
struct DecodeContext {
  JpegHeader jpeg_header;
  ReconstructionInfo reconstruction;
  std::vector<QuantizationTables> quantization_tables;
  std::vector<ThreadHandoff> handoffs;
  bool wrap16_shared_edges = true;
  bool wrap16_dc_edges = true;
  // Progressive: the images come back; baseline: the partition's JPEG bytes.
  bool progressive = false;
  // Caps the output reserved for a partition's rebuilt bytes.
  std::uint32_t original_size = 0;
  // Progressive, when planned: the header state of every scan.
  std::vector<JpegHeader> scan_headers;
};

// Progressive: the images, or (re-encoded while decoded) every scan's bytes;
// baseline: the partition's JPEG bytes.
struct PartitionOutput {
  Metrics metrics;
  std::variant<std::vector<BlockBasedImage>, zub::Bytes, std::vector<zub::Bytes>> output;
};

struct WorkItem {
  Receiver<Message> blocks;
  std::shared_ptr<const DecodeContext> context;
  std::size_t partition = 0;
  Sender<Result<PartitionOutput>> result;
};

// Queues `items` and starts `jobs` jobs for them (none when 0: the items go with
// the queue and their result channels close).
void start_decode_jobs(std::vector<WorkItem> items, std::size_t jobs);

// Decodes partition `partition` from its coded bytes and finishes it. A baseline
// frame that streams_by_mcu_row allows is re-encoded MCU row by MCU row as it is
// decoded when `streaming` is set (the jobs always set it), holding only a few
// block rows; otherwise the partition's blocks are held whole. Both give the
// same bytes.
Result<PartitionOutput> decode_partition(const DecodeContext& context, std::size_t partition, ByteSource& coded,
                                         bool streaming);

// The empty images of partition `p`, each sized for its share of the component;
// refuses row ranges that run backwards or past the image before reserving.
// `streaming` reserves only the rows a job that re-encodes as it decodes holds.
Result<std::vector<BlockBasedImage>> make_partition_images(const DecodeContext& context, std::size_t p,
                                                           bool streaming = false);

// True when a frame's partitions can be re-encoded MCU row by MCU row while they
// are decoded: one sequential scan of every component, each MCU row covering the
// same block rows for the coefficient coder and the JPEG writer.
bool streams_by_mcu_row(const JpegHeader& header);

// True when a progressive frame's single partition can be re-encoded, every scan
// at once, MCU row by MCU row while it is decoded: the whole frame coded, the
// same geometry as streams_by_mcu_row asks for, and `scans` planned scans.
bool streams_progressive(const JpegHeader& header, const ReconstructionInfo& info,
                         const std::vector<ThreadHandoff>& handoffs, std::size_t scans);

// The bytes one streaming decode job of `header`'s frame holds at most besides
// its input and output: the model, the neighbour summaries, and per component
// the rows of one MCU row plus the row above it.
std::uint64_t streaming_job_memory(const JpegHeader& header);

// Writes a baseline partition's MCU rows in order, each once its blocks are all
// decoded; holds the DC predictions and the writer between calls.
class PartitionRecoder {
 public:
  PartitionRecoder(const DecodeContext& context, const ThreadHandoff& handoff);
  // Writes every MCU row of the partition before `mcu_row` not written yet.
  Result<void> write_before(const std::vector<BlockBasedImage>& images, std::uint32_t mcu_row);
  // The partition's entropy-coded bytes; call once, after the last write_before.
  zub::Bytes finish();

 private:
  const DecodeContext& context_;
  const ThreadHandoff& handoff_;
  BitWriter writer_;
  std::array<std::int16_t, 4> last_dc_;
  std::vector<std::uint32_t> coded_rows_;
  std::uint32_t next_ = 0;
  bool ended_ = false;
};

// The baseline finishing step: the partition's entropy-coded bytes.
Result<zub::Bytes> recode_baseline_partition(const DecodeContext& context, const ThreadHandoff& handoff,
                                             const std::vector<BlockBasedImage>& images);

}  // namespace ostrel
