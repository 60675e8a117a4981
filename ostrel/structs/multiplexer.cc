/*
 * Interleaves the coded output of several partitions into one stream and splits such a stream back
 * into per-partition channels. When encoding, each partition job writes into a MultiplexWriter,
 * which cuts its bytes into blocks of at most kBlockSize and sends them over its own channel.
 * Meanwhile multiplex_write, on the calling thread, takes one block from each live partition in
 * turn, prefixes it with block_header and writes it out. When decoding, MultiplexReaderState
 * parses block headers from pushed input and forwards each block to its partition's channel, where
 * a decode job reads it through a MultiplexReader. A message without a block ends a partition on
 * both sides, and result channels are drained in partition order only after the blocks.
 */
#include "ostrel/structs/multiplexer.h"

#include <chrono>
#include <string>

#include "ostrel/structs/decode_jobs.h"
#include "ostrel/structs/simple_threadpool.h"

namespace ostrel {

MultiplexWriter::MultiplexWriter(Sender<Message> sender, std::uint8_t partition)
    : sender_(std::move(sender)), partition_(partition) {
  // Reserving once keeps write_all from reallocating while the buffer grows towards a full block.
  buffer_.reserve(kBlockSize);
}

Result<void> MultiplexWriter::send_block() {
  // exchange leaves buffer_ empty so the moved-out block is not reused; the reserve after it
  // restores the capacity the exchange dropped.
  zub::Bytes full = std::exchange(buffer_, {});
  buffer_.reserve(kBlockSize);
  if (!sender_.send(Message{partition_, std::move(full)})) return channel_send_failed();
  return ok();
}

Result<void> MultiplexWriter::write_all(zub::ByteView bytes) {
  while (!bytes.empty()) {
    // Copies only what fits in the current block: with 65000 bytes buffered and 1000 given, 536 go
    // in, the full block is sent, and the other 464 start the next one.
    const std::size_t n = std::min(bytes.size(), kBlockSize - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buffer_.size() == kBlockSize) OSTREL_TRY(send_block());
  }
  return ok();
}

Result<void> MultiplexWriter::finish() {
  // Only a non-empty remainder is sent, so a partition that wrote nothing produces just the end
  // message.
  if (!buffer_.empty()) OSTREL_TRY(send_block());
  if (!sender_.send(Message{partition_, std::nullopt})) return channel_send_failed();
  sender_.reset();
  return ok();
}

// Full blocks of 4096, 16384 or 65536 bytes need one byte, with the size class in bits 4 and 5;
// route reads it as 1024 << ((h >> 3) & 6), so 0x30 gives 1024 << 6 = 65536. Other lengths keep
// the high nibble zero and add length - 1 as two little-endian bytes, so 300 becomes partition,
// 0x2B, 0x01. The partition is ORed into the low nibble, so only values below 16 read back
// unchanged.
zub::Bytes block_header(std::uint8_t partition, std::size_t length) {
  switch (length) {
    case 4096: return {static_cast<std::uint8_t>(partition | 0x10)};
    case 16384: return {static_cast<std::uint8_t>(partition | 0x20)};
    case 65536: return {static_cast<std::uint8_t>(partition | 0x30)};
    default:
      return {partition, static_cast<std::uint8_t>(length - 1), static_cast<std::uint8_t>((length - 1) >> 8)};
  }
}

namespace {

// Runs `body` so that nothing escapes: an exception becomes AssertionFailure.
template <class T, class F>
Result<T> trap_faults(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return OstrelError(ExitCode::AssertionFailure, e.what());
  } catch (...) {
    return OstrelError(ExitCode::AssertionFailure, "unknown panic");
  }
}

}  // namespace

Result<std::vector<Metrics>> multiplex_write(ByteSink& out, std::size_t partitions, PartitionEncoder job) {
  // A shared const copy lets every task call the same encoder; each task drops its reference
  // before sending its result.
  auto shared_job = std::make_shared<const PartitionEncoder>(std::move(job));
  std::vector<Receiver<Message>> live;
  std::vector<Receiver<Result<Metrics>>> results;
  for (std::size_t i = 0; i < partitions; ++i) {
    auto [message_sender, message_receiver] = make_channel<Message>();
    auto [result_sender, result_receiver] = make_channel<Result<Metrics>>();
    live.push_back(std::move(message_receiver));
    results.push_back(std::move(result_receiver));
    MultiplexWriter writer(std::move(message_sender), static_cast<std::uint8_t>(i));
    default_thread_pool().run([writer = std::move(writer), i, shared_job, result = std::move(result_sender)]() mutable {
      Result<Metrics> r = trap_faults<Metrics>([&]() -> Result<Metrics> {
        const auto start = std::chrono::steady_clock::now();
        Metrics m = OSTREL_TRY((*shared_job)(writer, i));
        // worker_time covers only the encoder call, not the final flush in finish.
        m.worker_time += std::chrono::steady_clock::now() - start;
        OSTREL_TRY(writer.finish());
        return m;
      });
      // A failed job closes its channel without an end message; the loop below then receives
      // nothing from it and drops it like a finished partition, while its error arrives through
      // the result channel.
      if (!r.ok()) writer.abandon();
      shared_job.reset();
      result.send(std::move(r));
    });
  }

  std::size_t position = 0;
  while (!live.empty()) {
    // Waiting on one fixed partition at a time makes the block order depend only on what each
    // partition produces, not on which thread is faster.
    std::optional<Message> message = live[position].recv();
    if (message && message->block) {
      const zub::Bytes& block = *message->block;
      OSTREL_TRY(out.write_all(block_header(message->partition, block.size())));
      OSTREL_TRY(out.write_all(block));
      position = (position + 1) % live.size();
    } else {
      // An end message or a closed channel removes the partition, and position then already names
      // the next one, or wraps to 0. With live = {A, B, C} and B ending at position 1, C moves to
      // index 1 and is read next.
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(position));
      if (position >= live.size()) position = 0;
    }
  }

  std::optional<OstrelError> pending;
  std::vector<Metrics> metrics;
  // Results are read in partition order, so metrics[i] belongs to partition i when all succeed; a
  // later error replaces an earlier one, and a missing result only sets an error when none is
  // pending.
  for (auto& receiver : results) {
    std::optional<Result<Metrics>> r = receiver.recv();
    if (!r) {
      if (!pending) pending = channel_receive_failed();
    } else if (r->ok()) {
      metrics.push_back(std::move(*r).value());
    } else {
      pending = std::move(*r).take_error();
    }
  }
  if (pending) return std::move(*pending);
  return metrics;
}

Result<std::size_t> MultiplexReader::read(std::span<std::uint8_t> dest) {
  // An empty destination returns 0 at once without touching the channel.
  if (dest.empty()) return std::size_t{0};
  // Skips exhausted blocks, including any empty one, until bytes are available or the end message
  // arrives.
  while (!at_end_ && position_ == current_.size()) {
    std::optional<Message> message = receiver_.recv();
    // A channel closed without an end message is an I/O error, not end of input.
    if (!message) {
      IoError e;
      e.text = "receiving on a closed channel";
      return from_io(std::move(e));
    }
    if (!message->block) {
      at_end_ = true;
      current_.clear();
      position_ = 0;
      break;
    }
    current_ = std::move(*message->block);
    position_ = 0;
  }
  // After the end message every later read also returns 0.
  if (at_end_) return std::size_t{0};
  const std::size_t n = std::min(dest.size(), current_.size() - position_);
  std::copy_n(current_.begin() + static_cast<std::ptrdiff_t>(position_), n, dest.begin());
  position_ += n;
  return n;
}

MultiplexReaderState::MultiplexReaderState(std::size_t partitions, std::size_t thread_limit,
                                           std::shared_ptr<const DecodeContext> context) {
  std::vector<WorkItem> items;
  for (std::size_t i = 0; i < partitions; ++i) {
    auto [block_sender, block_receiver] = make_channel<Message>();
    auto [result_sender, result_receiver] = make_channel<Result<PartitionOutput>>();
    block_senders_.push_back(std::move(block_sender));
    results_.push_back(std::move(result_receiver));
    items.push_back(WorkItem{std::move(block_receiver), context, i, std::move(result_sender)});
  }
  // Every partition gets its own block and result channel even when fewer jobs than partitions
  // run.
  start_decode_jobs(std::move(items), std::min(thread_limit, partitions));
}

Result<void> MultiplexReaderState::route(PartialBuffer& buffer) {
  while (buffer.continue_processing) {
    switch (expect_) {
      case Expect::Header: {
        // A header is only taken while more than kRetention bytes remain, so the final four
        // trailer bytes are never parsed as a block; returning leaves the state at Header for a
        // later call.
        if (buffer.available() < kRetention + 1) {
          buffer.hold_back();
          return ok();
        }
        const std::uint8_t h = buffer.take(1, 0).value()[0];
        current_partition_ = h & 0x0F;
        // Only the low nibble names the partition; one without a started partition makes the file
        // invalid.
        if (current_partition_ >= block_senders_.size()) {
          return err_exit_code(ExitCode::BadOstrelFile, "invalid thread_id " + std::to_string(current_partition_));
        }
        if (h >= 16) {
          current_length_ = std::size_t{1024} << ((h >> 3) & 6);
          expect_ = Expect::Data;
        } else {
          expect_ = Expect::Length;
        }
        break;
      }
      case Expect::Length: {
        const auto length = buffer.take_n(kRetention);
        if (!length) return ok();
        // Stored as length minus one so 1..65536 fits two bytes: 0xFF, 0x0F gives 0x0FFF + 1 =
        // 4096.
        current_length_ = (std::size_t{(*length)[0]} | std::size_t{(*length)[1]} << 8) + 1;
        expect_ = Expect::Data;
        break;
      }
      case Expect::Data: {
        // The block is only taken if all its bytes are present beyond the retained four; otherwise
        // the state stays at Data and a later call with more input retries it.
        std::optional<zub::Bytes> data = buffer.take(current_length_, kRetention);
        if (!data) return ok();
        // A partition whose job has finished drops it.
        block_senders_[current_partition_].send(Message{current_partition_, std::move(*data)});
        expect_ = Expect::Header;
        break;
      }
    }
  }
  return ok();
}

Result<std::vector<PartitionOutput>> MultiplexReaderState::complete(Metrics& total) {
  // Every partition gets its end message before any result is awaited, since a decode job reading
  // through MultiplexReader waits on its channel until the partition ends.
  for (std::size_t i = 0; i < block_senders_.size(); ++i) {
    block_senders_[i].send(Message{static_cast<std::uint8_t>(i), std::nullopt});
    block_senders_[i].reset();
  }
  std::optional<OstrelError> pending;
  std::vector<PartitionOutput> outputs;
  for (auto& receiver : results_) {
    std::optional<Result<PartitionOutput>> r = receiver.recv();
    if (!r) {
      if (!pending) pending = channel_receive_failed();
    } else if (r->ok()) {
      outputs.push_back(std::move(*r).value());
    } else {
      pending = std::move(*r).take_error();
    }
  }
  if (pending) return std::move(*pending);
  // Metrics are summed only when every partition succeeded; both counters are added per component
  // key, with missing keys starting at zero.
  for (PartitionOutput& o : outputs) {
    total.worker_time += o.metrics.worker_time;
    for (const auto& [key, counts] : o.metrics.components) {
      auto& mine = total.components[key];
      mine[0] += counts[0];
      mine[1] += counts[1];
    }
  }
  return outputs;
}

}  // namespace ostrel
