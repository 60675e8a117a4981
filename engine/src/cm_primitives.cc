#include "cm_primitives.h"

#include <mutex>

namespace zub_cm {

const StretchTable& stretch_table() {
  static StretchTable table;
  static std::once_flag once;
  std::call_once(once, [] {
    // Each probability maps to the smallest stretched value that squashes to
    // it or above; squash is monotone and reaches 4095, so every entry is set.
    std::int32_t pi = 0;
    for (std::int32_t x = -2047; x <= 2047; ++x) {
      const std::int32_t v = squash(x);
      for (std::int32_t j = pi; j <= v; ++j) table.v[j] = static_cast<std::int16_t>(x);
      pi = v + 1;
    }
  });
  return table;
}

}  // namespace zub_cm
