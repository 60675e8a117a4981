// The decoder of the ostrel stream, push style: the caller hands the stream in
// slices of any size and gets the original JPEG written to its sink once the
// input is complete. It reads strictly front to back (fixed header, compressed
// header, "CMP", partition blocks, 4-byte trailer) and keeps only what a pending
// step cannot use yet. Partition jobs run on the pool while input still arrives;
// the reader waits for them only when the input is complete.
//
// One thread calls process_buffer; after a failure the reader is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/metrics.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"
#include "ostrel/structs/byte_io.h"
#include "ostrel/structs/decode_jobs.h"
#include "ostrel/structs/multiplexer.h"
#include "ostrel/structs/ostrel_header.h"
#include "ostrel/structs/partial_buffer.h"

namespace ostrel {

class OstrelFileReader {
 public:
  explicit OstrelFileReader(const OstrelFeatures& features);
  ~OstrelFileReader();

  // True once the whole JPEG has been written to `output`.
  Result<bool> process_buffer(zub::ByteView input, bool input_complete, ByteSink& output);

  const Metrics& metrics() const { return metrics_; }

 private:
  enum State : std::uint8_t {
    ReadFixedHeader = 0,
    ReadCompressedHeader = 1,
    ReadCmpMarker = 2,
    ReadProgressiveData = 3,
    ReadBaselineData = 4,
    AppendTail = 5,
    WriteOutput = 6,
    Finished = 7,
  };

  Result<void> read_fixed_header(PartialBuffer& buffer);
  Result<void> process_cmp();
  Result<void> finish_partitions(PartialBuffer& buffer);
  Result<void> verify_eof_file_size(std::uint64_t expected, PartialBuffer& buffer);
  void append_tail();
  Result<void> write_output(ByteSink& output);

  State state_ = ReadFixedHeader;
  std::uint64_t compressed_length_ = 0;
  std::unique_ptr<MultiplexReaderState> multiplexer_;
  std::optional<ScanPlan> plan_;  // a progressive file re-encoded while it decodes
  std::deque<zub::Bytes> pieces_;
  std::uint64_t written_ = 0;

  zub::Bytes carry_over_;
  Metrics metrics_;
  OstrelFeatures features_;
  std::unique_ptr<OstrelHeader> header_;
  std::uint64_t total_input_len_ = 0;
  bool input_complete_ = false;
};

// The first output pieces of a baseline JPEG: FF D8 with the header up to the
// scan, each partition's bytes, then the restart markers the file had in excess.
std::vector<zub::Bytes> process_baseline(const OstrelHeader& header, std::vector<zub::Bytes> partitions);

// The pieces of a progressive JPEG whose scans were written while it decoded:
// FF D8 with the header up to the first scan, then each scan with the header
// segments after it.
Result<std::vector<zub::Bytes>> join_scans(std::vector<zub::Bytes> scans, const ScanPlan& plan, OstrelHeader& header);

// Joins the partitions' images and writes every scan of a progressive JPEG in the
// order of the file, walking the stored header between scans.
Result<std::vector<zub::Bytes>> reassemble_progressive(std::vector<std::vector<BlockBasedImage>> partitions,
                                                       OstrelHeader& header, const OstrelFeatures& features);

}  // namespace ostrel
