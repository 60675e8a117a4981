/*
 * Appends to a capped output buffer, refusing any write that would pass the cap.
 */
#include "transform/limited_vec.h"

namespace transform {

zub::Result<void> LimitedVec::write_all(zub::ByteView data) {
  if (data.empty()) return zub::ok();
  // The first test keeps limit − bytes.size() from wrapping.
  if (bytes.size() > limit || data.size() > limit - bytes.size())
    return zub::Error::invalid_data("transform output exceeds limit");
  bytes.insert(bytes.end(), data.begin(), data.end());
  return zub::ok();
}

}  // namespace transform
