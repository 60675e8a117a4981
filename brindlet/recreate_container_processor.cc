// The container decoder: see container_processor.h for the layout.
#include <algorithm>

#include "brindlet/container_processor.h"
#include "brindlet/idat_parse.h"

namespace brindlet {
namespace {

// Reads a chunk header from the queued bytes without removing them; running
// out of bytes only sets `eof`.
struct HeaderReader {
  zub::ByteView bytes;
  std::size_t pos = 0;
  bool eof = false;

  // Past the end it returns 0 and sets eof, so callers test eof rather than the value.
  std::uint8_t byte() {
    if (pos >= bytes.size()) {
      eof = true;
      return 0;
    }
    return bytes[pos++];
  }
  // The reader of the format: shifts wrap modulo 32 and the byte count is not
  // limited, so every container the encoder wrote reads the same.
  std::uint32_t varint() {
    std::uint32_t value = 0;
    unsigned shift = 0;
    for (;;) {
      const std::uint8_t b = byte();
      if (eof) return 0;
      // Seven bits per byte, least significant group first: bytes 0x96 0x01 give 0x16 | (1 << 7) =
      // 150. A sixth byte shifts by 35 % 32 = 3 and lands on low bits again.
      value |= static_cast<std::uint32_t>(b & 0x7F) << (shift % 32);
      shift += 7;
      if (!(b & 0x80)) return value;
    }
  }
  void skip(std::uint64_t n) {
    // Compares n with the bytes left rather than computing pos + n, so a huge varint length cannot
    // overflow; a short skip parks pos at the end and sets eof.
    if (bytes.size() - pos < n) {
      eof = true;
      pos = bytes.size();
    } else {
      pos += static_cast<std::size_t>(n);
    }
  }
};

BrindletError output_exceeds_limit(SourceLocation loc = SourceLocation::current()) {
  return BrindletError::from_io(zub::Error::invalid_data("transform output exceeds limit"), loc);
}

// Most significant byte first: 0x00001234 queues 00 00 12 34.
void push_be32(ByteQueue& out, std::uint32_t v) {
  for (const int shift : {24, 16, 8, 0}) out.push(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

// Checks that the queued output plus n more bytes fits in what the sink still accepts. The first
// test catches a queue already over the budget, so the subtraction in the second cannot wrap.
// Example: remaining 100, queued 60, n 50 gives 50 > 40, an error.
Result<void> RecreateContainerProcessor::check_room(std::uint64_t n, const OutputSink& writer) const {
  if (output_.size() > writer.remaining() || n > writer.remaining() - output_.size()) {
    return output_exceeds_limit();
  }
  return ok();
}

// Parses one chunk header at the head of the queue without consuming it. Type 0 is a literal run,
// types 1 and 3 a deflate piece (1 starts a new stream, 3 continues the current one) and type 2 a
// PNG IDAT run. Returns false when the header is cut off and more input may come. Only a complete
// header consumes bytes, replaces the stream state and the chunk sizes, and changes state_, so a
// retry starts from the same byte.
Result<bool> RecreateContainerProcessor::read_chunk_header() {
  HeaderReader h{input_.view()};
  const std::uint8_t type = h.byte();
  std::vector<std::uint32_t> sizes;
  State next = State::ReadChunk;
  switch (type) {
    case 0:
      remaining_ = h.varint();
      next = State::LiteralBody;
      break;
    case 1:
    case 3:
      record_length_ = h.varint();
      plain_length_ = h.varint();
      next = State::DeflateBody;
      break;
    case 2: {
      record_length_ = h.varint();
      plain_length_ = h.varint();
      for (;;) {
        const std::uint32_t s = h.varint();
        // A zero size ends the list of IDAT chunk sizes; running out of bytes ends it too, and the
        // eof check after the switch handles that.
        if (h.eof || s == 0) break;
        sizes.push_back(s);
      }
      zlib_header_[0] = h.byte();
      zlib_header_[1] = h.byte();
      adler32_ = 0;
      // The Adler-32 trailer is stored big-endian and rebuilt in the same order at the end of the
      // zlib stream.
      for (int i = 0; i < 4; ++i) adler32_ = (adler32_ << 8) | h.byte();
      const std::uint8_t tag = h.byte();
      // Tags 2 and 6 carry a payload of two varints and, after them, as many bytes as the second
      // varint gives; these bytes are skipped here.
      has_payload_ = tag == 2 || tag == 6;
      if (has_payload_) {
        h.varint();
        const std::uint32_t n = h.varint();
        if (!h.eof) h.skip(n);  // checked against the queued bytes before anything is taken
      }
      next = State::PngBody;
      break;
    }
    default:
      // An unknown type byte is an error only when it was actually read; a missing byte counts as
      // a cut header below.
      if (!h.eof) return BrindletError(ExitCode::InvalidCompressedWrapper, "Invalid chunk");
  }
  if (h.eof) {
    if (input_complete_) return BrindletError::from_io(zub::Error::unexpected_eof("Unexpected EOF"));
    // read the cut header again only once the queue has doubled, so that a long
    // header arriving in small pieces costs linear time
    header_retry_at_ = input_.size() * 2 + 1;
    return false;
  }
  // Done only after the header is known to be whole. A type-1 chunk drops the previous deflate
  // state so that DeflateBody starts a new stream.
  if (type == 1) stream_.reset();
  if (type == 3 && !stream_) return err_exit_code(ExitCode::InvalidCompressedWrapper, "no deflate state to continue");
  // Chunk types other than 2 leave an empty list here.
  chunk_sizes_ = std::move(sizes);
  header_retry_at_ = 0;
  input_.consume(h.pos);
  state_ = next;
  return true;
}

// Runs the decoding state machine until it needs more input. Each case either moves to a new state
// and loops, or returns ok() to wait. Decoded bytes only go to output_, and every append first
// passes check_room against the sink's remaining budget.
Result<void> RecreateContainerProcessor::process_buffer_internal(const OutputSink& writer) {
  for (;;) {
    switch (state_) {
      case State::ReadVersion: {
        if (input_.empty()) {
          // a container of no bytes is the encoding of an empty file
          if (!input_complete_ || !received_any_) return ok();
          return BrindletError::from_io(zub::Error::unexpected_eof("failed to fill whole buffer"));
        }
        const std::uint8_t version = input_.view()[0];
        if (version != 1) {
          return err_exit_code(ExitCode::InvalidCompressedWrapper, "Invalid version " + std::to_string(version));
        }
        input_.consume(1);
        state_ = State::ReadChunk;
        break;
      }
      case State::ReadChunk:
        // An empty queue between chunks is a clean end when the input is complete, since the loop
        // has nothing left to do.
        if (input_.empty() || (!input_complete_ && input_.size() < header_retry_at_)) return ok();
        if (!BRINDLET_TRY(read_chunk_header())) return ok();
        break;
      case State::LiteralBody: {
        // A literal body is copied piece by piece as it arrives; only a complete input that is too
        // short is an error.
        if (input_.size() < remaining_ && input_complete_) {
          return BrindletError(ExitCode::InvalidCompressedWrapper, "unexpected end of input");
        }
        // Example: remaining_ 5000 with 1200 bytes queued copies 1200 and returns with 3800 still
        // to come.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size()));
        BRINDLET_TRY_CTX(check_room(n, writer));
        output_.append(input_.view().first(n));
        input_.consume(n);
        remaining_ -= n;
        if (remaining_ > 0) return ok();
        state_ = State::ReadChunk;
        break;
      }
      case State::DeflateBody:
      case State::PngBody: {
        // The record and plain text of a piece must both be queued before it is re-created:
        // record_length_ bytes first, then plain_length_. The two values are added as 64-bit
        // numbers, so the sum cannot overflow.
        const std::uint64_t need = record_length_ + plain_length_;  // both below 2^32
        if (input_.size() < need) {
          if (!input_complete_) return ok();
          return BrindletError(ExitCode::InvalidCompressedWrapper, "unexpected end of input");
        }
        const zub::ByteView record = input_.view().first(static_cast<std::size_t>(record_length_));
        const zub::ByteView plain =
            input_.view().subspan(static_cast<std::size_t>(record_length_), static_cast<std::size_t>(plain_length_));
        // The output room left, or 0 if the queue is already over it. It caps the re-creation so
        // that an oversized result fails early.
        const std::uint64_t room = writer.remaining() > output_.size() ? writer.remaining() - output_.size() : 0;
        if (state_ == State::DeflateBody) {
          // The stream lives on across type-3 chunks, so each piece continues the history and
          // predictor of the earlier ones.
          if (!stream_) stream_.emplace();
          const RecreatedPiece piece = BRINDLET_TRY_CTX(stream_->recompress(plain, record, room));
          BRINDLET_TRY_CTX(check_room(piece.bytes.size(), writer));
          output_.append(piece.bytes);
        } else {
          if (has_payload_) {
            return err_exit_code(ExitCode::InvalidCompressedWrapper, "Webp decode failed").add_context();
          }
          // Each IDAT run gets a new processor. The rebuilt zlib stream is the two header bytes,
          // the deflate data and the four Adler-32 bytes, so its length is the deflate length plus
          // 6, and it must equal the sum of the chunk sizes.
          RecreateStreamProcessor png;
          const RecreatedPiece piece = BRINDLET_TRY_CTX(png.recompress(plain, record, room));
          std::uint64_t total = 0;
          for (const std::uint32_t s : chunk_sizes_) total += s;
          if (total != piece.bytes.size() + 6) {
            return err_exit_code(ExitCode::InvalidIDat, "Chunk sizes do not match deflate stream length").add_context();
          }
          // Each IDAT chunk adds 12 bytes: length, type and CRC. Example: sizes 8192 and 3000 give
          // 11192 + 24 = 11216 bytes.
          BRINDLET_TRY_CTX(check_room(total + 12 * std::uint64_t{chunk_sizes_.size()}, writer));
          zub::Bytes zlib;
          zlib.reserve(total);
          zlib.insert(zlib.end(), zlib_header_, zlib_header_ + 2);
          zlib.insert(zlib.end(), piece.bytes.begin(), piece.bytes.end());
          for (const int shift : {24, 16, 8, 0}) zlib.push_back(static_cast<std::uint8_t>(adler32_ >> shift));
          std::size_t at = 0;
          for (const std::uint32_t s : chunk_sizes_) {
            // The sizes sum to zlib.size(), so each subspan lies inside the buffer.
            const zub::ByteView data = zub::ByteView(zlib).subspan(at, s);
            push_be32(output_, s);
            output_.append(zub::ByteView(reinterpret_cast<const std::uint8_t*>("IDAT"), 4));
            output_.append(data);
            push_be32(output_, idat_crc(data));
            at += s;
          }
        }
        // Input is consumed only after the piece is queued, so a failure leaves the chunk in the
        // queue.
        input_.consume(static_cast<std::size_t>(need));
        state_ = State::ReadChunk;
        break;
      }
    }
  }
}

// Queues input, runs the state machine, then drains output_ to the writer through write_dequeue.
// Returns true once the input is complete and no output is still queued. Input is refused after
// completion has been signalled.
Result<bool> RecreateContainerProcessor::process_buffer(zub::ByteView input, bool input_complete,
                                                        OutputSink& writer, std::uint64_t max_output) {
  if (input_complete_ && !input.empty()) {
    return BrindletError(ExitCode::InvalidParameter, "more data provided after input_complete signaled");
  }
  // Tells a genuinely empty container apart from one whose bytes were all received.
  if (!input.empty()) received_any_ = true;
  input_.append(input);
  if (input_complete) input_complete_ = true;
  BRINDLET_TRY(process_buffer_internal(writer));
  BRINDLET_TRY_CTX(write_dequeue(output_, writer, max_output));
  return input_complete_ && output_.empty();
}

}  // namespace brindlet
