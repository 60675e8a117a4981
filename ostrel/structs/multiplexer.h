// Partition multiplexing: each partition's coded bytes travel in blocks tagged with
// the partition, interleaved after "CMP" up to the 4-byte trailer.
//
// Block: header byte h (bits 0-3 partition, bits 4 and up size class), then
//   h < 16:  u16 little-endian length - 1, then that many bytes
//   h >= 16: 1024 << ((h >> 3) & 6) bytes (the writer uses only 4096, 16384, 65536)
//
// Encoding: multiplex_write runs one job per partition on the pool; each writes
// into its MultiplexWriter, which sends 64 KiB blocks over the partition's own
// channel, and the calling thread writes one block of each live partition in turn
// (round robin), so the output order never depends on timing.
//
// Decoding: MultiplexReaderState starts the decode jobs (decode_jobs.h), routes
// every complete block of pushed input to its partition, never touching the last
// 4 bytes, and at the end collects the results in partition order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/metrics.h"
#include "ostrel/ostrel_error.h"
#include "ostrel/structs/byte_io.h"
#include "ostrel/structs/channel.h"
#include "ostrel/structs/partial_buffer.h"

namespace ostrel {

constexpr std::size_t kBlockSize = 65536;

// A block of a partition, or (no bytes) the end of that partition.
struct Message {
  std::uint8_t partition = 0;
  std::optional<zub::Bytes> block;
};

// One encoding partition's output; owned by its job.
class MultiplexWriter final : public ByteSink {
 public:
  MultiplexWriter(Sender<Message> sender, std::uint8_t partition);
  Result<void> write_all(zub::ByteView bytes) override;
  // Sends the pending bytes as the last block, then the end message.
  Result<void> finish();
  // Closes the channel without an end message (the partition failed).
  void abandon() { sender_.reset(); }

 private:
  Result<void> send_block();
  Sender<Message> sender_;
  zub::Bytes buffer_;
  std::uint8_t partition_;
};

// Codes partition `index` into the writer.
using PartitionEncoder = std::function<Result<Metrics>(MultiplexWriter& writer, std::size_t index)>;

// Writes the blocks of `partitions` jobs to `out`; one Metrics per partition, or
// the first failed write, or the error of the last failing partition.
Result<std::vector<Metrics>> multiplex_write(ByteSink& out, std::size_t partitions, PartitionEncoder job);

// The block header of `length` bytes (1..65536) of `partition`.
zub::Bytes block_header(std::uint8_t partition, std::size_t length);

// One decoding partition's input, read by the coefficient decoder.
class MultiplexReader final : public ByteSource {
 public:
  explicit MultiplexReader(Receiver<Message> receiver) : receiver_(std::move(receiver)) {}
  Result<std::size_t> read(std::span<std::uint8_t> dest) override;

 private:
  Receiver<Message> receiver_;
  zub::Bytes current_;
  std::size_t position_ = 0;
  bool at_end_ = false;
};

struct DecodeContext;
struct PartitionOutput;

class MultiplexReaderState {
 public:
  // Starts min(thread_limit, partitions) decode jobs on the pool.
  MultiplexReaderState(std::size_t partitions, std::size_t thread_limit, std::shared_ptr<const DecodeContext> context);

  // Routes every complete block; stops (flag cleared) when input runs short.
  Result<void> route(PartialBuffer& buffer);
  // Ends every partition, waits for all results, adds their metrics to `total`.
  Result<std::vector<PartitionOutput>> complete(Metrics& total);

 private:
  enum class Expect { Header, Length, Data };
  std::vector<Sender<Message>> block_senders_;
  std::vector<Receiver<Result<PartitionOutput>>> results_;
  Expect expect_ = Expect::Header;
  std::uint8_t current_partition_ = 0;
  std::size_t current_length_ = 0;
  static constexpr std::size_t kRetention = 4;
};

}  // namespace ostrel
