// The file reader's view of one pushed slice: its unread rest, the bytes held back
// from earlier slices (always served first) and the flag that says whether the
// reader may go on. A request that cannot be met with `retention` bytes left over
// moves the whole rest of the slice into the held-back bytes and clears the flag,
// so the held-back bytes never exceed one pending request plus its retention.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace ostrel {

struct PartialBuffer {
  zub::ByteView input;
  zub::Bytes& carry_over;
  bool continue_processing = true;

  std::size_t available() const { return carry_over.size() + input.size(); }

  // Holds the rest of the slice back and stops the reader until the next push.
  void hold_back() {
    carry_over.insert(carry_over.end(), input.begin(), input.end());
    input = {};
    continue_processing = false;
  }

  std::optional<zub::Bytes> take(std::size_t count, std::size_t retention) {
    if (available() < count || available() - count < retention) {
      hold_back();
      return std::nullopt;
    }
    zub::Bytes out(count);
    fill(out.data(), count);
    return out;
  }

  std::optional<std::array<std::uint8_t, 2>> take_n(std::size_t retention) {
    if (available() < 2 + retention) {
      hold_back();
      return std::nullopt;
    }
    std::array<std::uint8_t, 2> out{};
    fill(out.data(), 2);
    return out;
  }

 private:
  void fill(std::uint8_t* out, std::size_t count) {
    const std::size_t from_held = std::min(count, carry_over.size());
    std::copy_n(carry_over.begin(), from_held, out);
    carry_over.erase(carry_over.begin(), carry_over.begin() + static_cast<std::ptrdiff_t>(from_held));
    std::copy_n(input.begin(), count - from_held, out + from_held);
    input = input.subspan(count - from_held);
  }
};

}  // namespace ostrel
