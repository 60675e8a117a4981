// The brindlet container: a whole file with each re-creatable DEFLATE stream
// replaced by its plain text and reconstruction data.
//
// Layout (all counts are varints: unsigned 32-bit LEB128, low 7-bit group first,
// bit 7 set while more bytes follow; fewest bytes written):
//   byte 0x01 (format version), then chunks up to the end of the data, each
//   starting with its type byte:
//   0 literal:  varint n, n bytes copied to the output.
//   1 deflate:  varint r, varint p, a ReconstructionData record of r bytes, p
//               bytes of plain text; starts a new stream and yields its raw
//               DEFLATE bytes (the wrapper bytes sit in literal chunks).
//   3 continue: varint d, varint p, d correction bytes, p bytes of plain text;
//               the next piece of the stream the last deflate chunk began.
//   2 png:      varint r, varint p, the IDAT data sizes as varints ended by 0x00,
//               2 zlib header bytes, the Adler-32 (4 bytes big-endian), an image
//               header tag (255: none; 2 or 6: varint, varint n and n payload
//               bytes follow, which this decoder refuses), the record, the plain
//               text; yields the run of IDAT chunks with recomputed CRCs.
// There is no length, checksum or end marker. An empty file is an empty
// container.
//
// Both processors are push-style: process_buffer takes a slice of input, a flag
// that the input is complete and a sink, and reports done once the input is
// complete and every output byte has reached the sink. One thread at a time;
// after an error a processor is not used again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/stream_processor.h"
#include "util/bytes.h"

namespace brindlet {

// Where a processor's output goes: a buffer with a cap chosen by the caller.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Appends all of `data` or nothing; a write past the cap fails.
  virtual zub::Result<void> write_all(zub::ByteView data) = 0;
  // Bytes that may still be written.
  virtual std::uint64_t remaining() const = 0;
};

// A byte queue read from the front.
class ByteQueue {
 public:
  bool empty() const { return head_ == data_.size(); }
  std::size_t size() const { return data_.size() - head_; }
  zub::ByteView view() const { return zub::ByteView(data_).subspan(head_); }
  void append(zub::ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  void push(std::uint8_t b) { data_.push_back(b); }
  // Removes n <= size() bytes from the front.
  void consume(std::size_t n);

 private:
  zub::Bytes data_;
  std::size_t head_ = 0;
};

// Moves at most `max` bytes from the front of the queue into the sink and
// returns their number; a failed write leaves the queue as it was.
Result<std::uint64_t> write_dequeue(ByteQueue& queue, OutputSink& sink, std::uint64_t max);

// Appends the varint of the low 32 bits of `value`.
void write_varint(ByteQueue& out, std::uint64_t value);

class ProcessBuffer {
 public:
  virtual ~ProcessBuffer() = default;
  virtual Result<bool> process_buffer(zub::ByteView input, bool input_complete, OutputSink& writer,
                                      std::uint64_t max_output) = 0;
};

struct ContainerConfig {
  std::uint64_t min_buffered_input = 1 << 20;
  std::uint64_t max_held_input = 64 << 20;
  std::uint64_t max_stream_plain_text = 128 << 20;
  std::uint64_t max_total_plain_text = 512 << 20;
  bool verify = true;
};

// The container encoder. Its output is bounded by the sink: once queued and
// written bytes would pass the sink's cap, process_buffer fails, so memory
// stays within the cap plus one piece of plain text.
class BrindletContainerProcessor final : public ProcessBuffer {
 public:
  explicit BrindletContainerProcessor(ContainerConfig config) : config_(config) {}
  Result<bool> process_buffer(zub::ByteView input, bool input_complete, OutputSink& writer,
                              std::uint64_t max_output) override;

 private:
  enum class State { Start, Scanning, Continuing };
  Result<void> write_literal(zub::ByteView bytes, const OutputSink& writer);
  Result<void> check_room(const OutputSink& writer, std::uint64_t more);

  ContainerConfig config_;
  zub::Bytes input_;
  std::size_t input_pos_ = 0;  // bytes of input_ already written
  ByteQueue output_;
  State state_ = State::Start;
  std::unique_ptr<BrindletStreamProcessor> stream_;
  std::uint64_t counted_plain_text_ = 0;
  bool input_complete_ = false;
};

// The container decoder. Its output never passes the sink's cap.
class RecreateContainerProcessor final : public ProcessBuffer {
 public:
  Result<bool> process_buffer(zub::ByteView input, bool input_complete, OutputSink& writer,
                              std::uint64_t max_output) override;

 private:
  enum class State { ReadVersion, ReadChunk, LiteralBody, DeflateBody, PngBody };
  Result<void> process_buffer_internal(const OutputSink& writer);
  Result<bool> read_chunk_header();  // false: wait for more input
  Result<void> check_room(std::uint64_t n, const OutputSink& writer) const;

  ByteQueue input_;
  ByteQueue output_;
  std::optional<RecreateStreamProcessor> stream_;
  State state_ = State::ReadVersion;
  std::uint64_t remaining_ = 0;  // literal bytes still to copy
  std::uint64_t record_length_ = 0;
  std::uint64_t plain_length_ = 0;
  std::vector<std::uint32_t> chunk_sizes_;
  std::uint8_t zlib_header_[2] = {0, 0};
  std::uint32_t adler32_ = 0;
  bool has_payload_ = false;
  std::size_t header_retry_at_ = 0;  // queued bytes before a cut header is read again
  bool received_any_ = false;
  bool input_complete_ = false;
};

}  // namespace brindlet
