#include "ostrel/structs/vpx_bool_reader.h"

namespace ostrel {

Result<void> VPXBoolReader::fill() {
  while (state_.count <= 56) {
    if (buffer_pos_ == buffer_len_ && !at_end_) {
      buffer_len_ = OSTREL_TRY(source_->read(buffer_));
      buffer_pos_ = 0;
      at_end_ = buffer_len_ == 0;
    }
    const std::uint8_t byte = buffer_pos_ < buffer_len_ ? buffer_[buffer_pos_++] : 0;
    state_.value |= static_cast<std::uint64_t>(byte) << (56 - state_.count);
    state_.count += 8;
  }
  return ok();
}

void VPXBoolReader::refill() {
  if (Result<void> r = fill(); !r.ok()) {
    if (!failure_) failure_.emplace(std::move(r).take_error());
    at_end_ = true;
    buffer_pos_ = buffer_len_ = 0;
    (void)fill();  // over zero bytes now: cannot fail
  }
}

OstrelError VPXBoolReader::take_failure() {
  OstrelError e = std::move(*failure_);
  failure_.reset();
  return e;
}

Result<VPXBoolReader> VPXBoolReader::create(ByteSource& source) {
  VPXBoolReader reader(source);
  OSTREL_TRY(reader.fill());
  if (get_with_probability(reader.state_, 128)) return err_exit_code(ExitCode::StreamInconsistent, "StreamInconsistent");
  return reader;
}

}  // namespace ostrel
