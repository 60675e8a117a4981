// The decode jobs: on pool workers, each takes partitions from the decode's work
// queue in order, decodes the partition's coefficients from its blocks into block
// images sized for the partition and hands them to the finishing step of the
// variant. Any failure, an escaping exception included, becomes that partition's
// result; the worker survives and takes the next item.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "ostrel/jpeg/block_based_image.h"
#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/metrics.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/structs/channel.h"
#include "ostrel/structs/multiplexer.h"
#include "ostrel/structs/ostrel_header.h"
#include "ostrel/structs/quantization_tables.h"

namespace ostrel {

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
};

struct PartitionOutput {
  Metrics metrics;
  std::variant<std::vector<BlockBasedImage>, zub::Bytes> output;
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

// The empty images of partition `p`, each sized for its share of the component;
// refuses row ranges that run backwards or past the image before reserving.
Result<std::vector<BlockBasedImage>> make_partition_images(const DecodeContext& context, std::size_t p);

// The baseline finishing step: the partition's entropy-coded bytes.
Result<zub::Bytes> recode_baseline_partition(const DecodeContext& context, const ThreadHandoff& handoff,
                                             const std::vector<BlockBasedImage>& images);

}  // namespace ostrel
