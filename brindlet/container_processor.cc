/*
 * Turns a file into a brindlet container. Input gathers in input_, and the scanner searches the
 * unwritten part for a re-creatable DEFLATE stream. The bytes around a stream become literal
 * chunks, the stream becomes a deflate or png chunk, and an unfinished non-PNG stream goes on in
 * later calls as continue chunks from the kept processor in stream_. Chunks go into output_, which
 * each call drains into the sink up to max_output. Room is checked against the sink's cap before
 * any chunk is queued, so a call fails instead of queuing past it.
 */
#include "brindlet/container_processor.h"

#include <algorithm>

#include "brindlet/scan_deflate.h"

namespace brindlet {
namespace {

constexpr std::uint8_t kVersion = 1;
// Literals longer than this go out as several chunks, since a varint holds only 32 bits.
constexpr std::uint64_t kMaxVarint = 0xFFFFFFFF;

enum ChunkType : std::uint8_t { LiteralChunk = 0, DeflateChunk = 1, PngChunk = 2, ContinueChunk = 3 };

BrindletError output_exceeds_limit(SourceLocation loc = SourceLocation::current()) {
  return BrindletError::from_io(zub::Error::invalid_data("transform output exceeds limit"), loc);
}

}  // namespace

void ByteQueue::consume(std::size_t n) {
  head_ += n;
  // When everything has been consumed, the storage is emptied without copying anything.
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  } else if (head_ >= (std::size_t{1} << 20) && head_ * 2 >= data_.size()) {
    // drop the consumed front once it is most of the storage: each byte moves at most once more
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

Result<std::uint64_t> write_dequeue(ByteQueue& queue, OutputSink& sink, std::uint64_t max) {
  // An empty queue or a zero limit returns 0 without touching the sink.
  if (queue.empty() || max == 0) return std::uint64_t{0};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, queue.size()));
  auto written = sink.write_all(queue.view().first(n));
  if (!written.ok()) return BrindletError::from_io(written.error());
  queue.consume(n);
  return std::uint64_t{n};
}

void write_varint(ByteQueue& out, std::uint64_t value) {
  // Only the low 32 bits count. For example, 300 gives 0xAC (its low seven bits 0x2C plus the
  // continuation bit), then 0x02.
  std::uint32_t v = static_cast<std::uint32_t>(value);
  while (v >= 0x80) {
    out.push(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push(static_cast<std::uint8_t>(v));
}

// Fails before a chunk of `more` bytes (header included) would pass the cap, so
// the queue never holds more than the container may.
Result<void> BrindletContainerProcessor::check_room(const OutputSink& writer, std::uint64_t more) {
  // Comparing the size to remaining first keeps remaining - size from wrapping. For example,
  // remaining 100 with 60 queued leaves 40, so a 50-byte chunk fails.
  if (output_.size() > writer.remaining() || more > writer.remaining() - output_.size()) {
    return output_exceeds_limit();
  }
  return ok();
}

namespace {
// The most bytes a chunk header takes beside its varint-sized lists.
constexpr std::uint64_t kChunkHeaderBytes = 32;
}  // namespace

Result<void> BrindletContainerProcessor::write_literal(zub::ByteView bytes, const OutputSink& writer) {
  // Counts one header per split chunk: a 10-byte literal needs 10 + 32 bytes of room.
  BRINDLET_TRY_CTX(check_room(writer, bytes.size() + kChunkHeaderBytes * (1 + bytes.size() / kMaxVarint)));
  do {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kMaxVarint));
    output_.push(LiteralChunk);
    write_varint(output_, n);
    output_.append(bytes.first(n));
    bytes = bytes.subspan(n);
  } while (!bytes.empty());
  return ok();
}

Result<bool> BrindletContainerProcessor::process_buffer(zub::ByteView input, bool input_complete,
                                                        OutputSink& writer, std::uint64_t max_output) {
  // After completion, only further empty completing calls are taken; they drain bytes an earlier
  // limit left queued.
  if (input_complete_ && (!input.empty() || !input_complete)) {
    return BrindletError(ExitCode::InvalidParameter, "more data provided after input_complete signaled");
  }
  if (input_pos_ > 0 && !input.empty()) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_pos_));
    input_pos_ = 0;
  }
  input_.insert(input_.end(), input.begin(), input.end());
  // consumed bytes are only dropped from the front when more arrive, so a file of
  // many small streams does not move its buffer once per stream
  const auto pending = [this] { return zub::ByteView(input_).subspan(input_pos_); };
  const auto drop_all = [this] { input_pos_ = input_.size(); };
  while (input_pos_ < input_.size()) {
    // Until the input is complete, work waits for at least min_buffered_input unwritten bytes, so
    // the scanner and a continuing stream get large slices.
    if (!input_complete && input_.size() - input_pos_ < config_.min_buffered_input) break;
    if (state_ == State::Start) {
      // The version byte is queued only once there is input, so an empty file gives an empty
      // container.
      output_.push(kVersion);
      state_ = State::Scanning;
    }
    if (state_ == State::Continuing) {
      auto piece = stream_->decompress(pending());
      // A failed piece drops the stream but leaves input_pos_ where it was, so the same bytes are
      // scanned again.
      if (!piece.ok()) {
        stream_.reset();
        state_ = State::Scanning;
        continue;
      }
      PlainText& text = stream_->plain_text();
      const std::size_t p = text.piece_length();
      BRINDLET_TRY_CTX(check_room(writer, kChunkHeaderBytes + piece->corrections.size() + p));
      output_.push(ContinueChunk);
      write_varint(output_, piece->corrections.size());
      write_varint(output_, p);
      output_.append(piece->corrections);
      // Bytes of text.data before prefix_length are not written.
      output_.append(zub::ByteView(text.data).subspan(text.prefix_length));
      counted_plain_text_ += p;
      input_pos_ += piece->compressed_size;
      if (stream_->is_done()) {
        stream_.reset();
        state_ = State::Scanning;
      } else {
        keep_history(text);
      }
      continue;
    }
    // Once the total plain-text cap is passed, all held input goes out as one literal, with no
    // more scanning.
    if (counted_plain_text_ > config_.max_total_plain_text) {
      BRINDLET_TRY_CTX(write_literal(pending(), writer));
      drop_all();
      continue;
    }
    ScanResult scan = find_deflate_stream(pending(), config_.max_stream_plain_text, config_.verify);
    // The scan is only retried with more input while input can still come and the held bytes stay
    // within max_held_input; otherwise the bytes go out as a literal.
    if (scan.outcome == ScanOutcome::NeedMoreData && !input_complete && pending().size() <= config_.max_held_input) {
      break;
    }
    if (scan.outcome != ScanOutcome::StreamFound) {
      BRINDLET_TRY_CTX(write_literal(pending(), writer));
      drop_all();
      continue;
    }
    FoundStream& f = *scan.found;
    if (f.start > 0) BRINDLET_TRY_CTX(write_literal(pending().first(f.start), writer));
    PlainText& text = f.processor->plain_text();
    const zub::ByteView plain = zub::ByteView(text.data).subspan(text.prefix_length);
    const zub::Bytes& record = f.result.corrections;
    // Each listed size is a varint of at most five bytes.
    const std::uint64_t lists = f.idat ? 5 * std::uint64_t{f.idat->chunk_sizes.size()} : 0;
    BRINDLET_TRY_CTX(check_room(writer, kChunkHeaderBytes + lists + record.size() + plain.size()));
    if (f.idat) {
      output_.push(PngChunk);
      write_varint(output_, record.size());
      write_varint(output_, plain.size());
      for (const std::uint32_t s : f.idat->chunk_sizes) write_varint(output_, s);
      // A zero byte ends the size list; the 255 below is the tag for no image header.
      output_.push(0);
      output_.append(f.idat->zlib_header);
      for (const int shift : {24, 16, 8, 0}) output_.push(static_cast<std::uint8_t>(f.idat->adler32 >> shift));
      output_.push(255);
      output_.append(record);
      output_.append(plain);
    } else {
      output_.push(DeflateChunk);
      write_varint(output_, record.size());
      write_varint(output_, plain.size());
      output_.append(record);
      output_.append(plain);
    }
    // every stream's plain text counts, so that a file of highly compressible
    // streams stops being scanned
    counted_plain_text_ += plain.size();
    // Only an unfinished non-PNG stream goes on. Its processor moves into stream_, so later calls
    // emit continue chunks for it.
    if (!f.idat && !f.processor->is_done()) {
      keep_history(text);
      stream_ = std::move(f.processor);
      state_ = State::Continuing;
    }
    input_pos_ += f.end;
  }
  if (input_complete) {
    input_complete_ = true;
    input_ = {};
    input_pos_ = 0;
  }
  BRINDLET_TRY_CTX(write_dequeue(output_, writer, max_output));
  // A max_output below the queue size leaves bytes for the next call, so the caller keeps calling
  // until this is true.
  return output_.empty() && input_complete_;
}

}  // namespace brindlet
