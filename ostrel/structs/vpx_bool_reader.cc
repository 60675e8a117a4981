/*
 * Keeps the decoder's 64-bit window topped up from the byte source through a 4096-byte buffer.
 * refilled copies eight buffered bytes at once when it can, and otherwise falls back to fill,
 * which goes byte by byte and reads zeros past the end. The first source error is stored in
 * failure_ for status, and decoding continues on zeros.
 */
#include "ostrel/structs/vpx_bool_reader.h"

#include <cstring>

namespace ostrel {

Result<void> VPXBoolReader::fill(State& s) {
  while (s.count <= 56) {
    if (buffer_pos_ == buffer_len_ && !at_end_) {
      buffer_len_ = OSTREL_TRY(source_->read(buffer_));
      buffer_pos_ = 0;
      at_end_ = buffer_len_ == 0;
    }
    const std::uint8_t byte = buffer_pos_ < buffer_len_ ? buffer_[buffer_pos_++] : 0;
    s.value |= static_cast<std::uint64_t>(byte) << (56 - s.count);
    s.count += 8;
  }
  return ok();
}

VPXBoolReader::State VPXBoolReader::refilled(State s) {
  if (buffer_len_ - buffer_pos_ >= 8) [[likely]] {
    // the bytes the loop below would take: enough to bring count above 56
    const int bytes = ((56 - s.count) >> 3) + 1;
    std::uint64_t word;
    std::memcpy(&word, &buffer_[buffer_pos_], 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    const int kept = s.count + 8 * bytes;  // 57..64 bits
    // The first buffered byte lands just below the valid bits, and the mask clears everything past
    // kept, so the bits past count stay zero.
    s.value |= (word >> s.count) & ~((std::uint64_t{1} << (64 - kept)) - 1);
    s.count = kept;
    buffer_pos_ += static_cast<std::size_t>(bytes);
    return s;
  }
  if (Result<void> r = fill(s); !r.ok()) {
    if (!failure_) failure_.emplace(std::move(r).take_error());
    at_end_ = true;
    buffer_pos_ = buffer_len_ = 0;
    (void)fill(s);  // over zero bytes now: cannot fail
  }
  return s;
}

OstrelError VPXBoolReader::take_failure() {
  OstrelError e = std::move(*failure_);
  failure_.reset();
  return e;
}

Result<VPXBoolReader> VPXBoolReader::create(ByteSource& source) {
  VPXBoolReader reader(source);
  OSTREL_TRY(reader.fill(reader.state_));
  // With range 255, the split at probability 128 is 128, so a first byte of 0x80 or more decodes a
  // 1.
  if (get_with_probability(reader.state_, 128)) return err_exit_code(ExitCode::StreamInconsistent, "StreamInconsistent");
  return reader;
}

}  // namespace ostrel
