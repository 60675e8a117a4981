// A read position over a whole JPEG (or stored header) in memory, shared by the
// header parser and the scan reader; its position is the number of bytes consumed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel/ostrel_error.h"
#include "util/bytes.h"

namespace ostrel {

struct Cursor {
  zub::ByteView data;
  std::size_t pos = 0;

  std::size_t remaining() const { return data.size() - pos; }

  // The next n bytes; ShortRead "failed to fill whole buffer" when fewer remain,
  // in which case the cursor moves to the end, as an exact read that ran out does.
  Result<zub::ByteView> read_exact(std::size_t n,
                                   const SourceLocation& location = SourceLocation::current()) {
    if (remaining() < n) {
      pos = data.size();
      return from_io(IoError::short_read(), location);
    }
    const zub::ByteView out = data.subspan(pos, n);
    pos += n;
    return out;
  }
};

}  // namespace ostrel
