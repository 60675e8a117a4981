/*
 * Serves reads that the buffer cannot fill on its own: any read-ahead is committed first, then
 * bytes are loaded one at a time, so the position stays exact.
 */
#include "brindlet/deflate/bit_reader.h"

namespace brindlet {

Result<std::uint32_t> BitReader::get_fill_register(InputCursor& in, std::uint32_t n) {
  in.pos += read_ahead_;
  read_ahead_ = 0;
  while (bits_ < n) {
    if (in.pos >= in.data.size()) return err_exit_code(ExitCode::ShortRead, "failed to fill whole buffer");
    buf_ |= static_cast<std::uint64_t>(in.data[in.pos]) << bits_;
    ++in.pos;
    bits_ += 8;
  }
  return take(n);
}

}  // namespace brindlet
