#include "ostrel/structs/vpx_bool_reader.h"

namespace ostrel {

Result<void> VPXBoolReader::fill() {
  while (count_ <= 56) {
    if (buffer_pos_ == buffer_len_ && !at_end_) {
      buffer_len_ = OSTREL_TRY(source_->read(buffer_));
      buffer_pos_ = 0;
      at_end_ = buffer_len_ == 0;
    }
    const std::uint8_t byte = buffer_pos_ < buffer_len_ ? buffer_[buffer_pos_++] : 0;
    value_ |= static_cast<std::uint64_t>(byte) << (56 - count_);
    count_ += 8;
  }
  return ok();
}

Result<VPXBoolReader> VPXBoolReader::create(ByteSource& source) {
  VPXBoolReader reader(source);
  OSTREL_TRY(reader.fill());
  if (reader.get_with_probability(128)) return err_exit_code(ExitCode::StreamInconsistent, "StreamInconsistent");
  return reader;
}

}  // namespace ostrel
