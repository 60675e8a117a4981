// The backward search for the latest earlier state that reads completely.
#include "archive/archive.h"
#include "archive/layout.h"

namespace pack {
namespace {

constexpr std::uint64_t kWindow = 1 << 20;
// Consecutive windows overlap by this much, so a tag cut by an edge is seen whole.
constexpr std::uint64_t kOverlap = 3;

}  // namespace

std::optional<std::pair<IndexState, std::uint64_t>> find_earlier_footer(const zub::platform::File& file,
                                                                        std::uint64_t size,
                                                                        std::uint16_t header_version) {
  zub::Bytes window;
  for (std::uint64_t end = size;;) {
    const std::uint64_t start = end > kWindow ? end - kWindow : 0;
    window.resize(static_cast<std::size_t>(end - start));
    if (!file.read_exact_at(window, start).ok()) return std::nullopt;
    for (std::size_t p = window.size() >= 4 ? window.size() - 4 + 1 : 0; p-- > 0;) {
      if (!is_footer_tag(window.data() + p)) continue;
      const std::uint64_t candidate = start + p + 4;
      if (candidate >= size) continue;
      auto state = read_index_at(file, candidate, header_version);
      if (state.ok()) return std::make_pair(std::move(state).value(), candidate);
    }
    if (start == 0) return std::nullopt;
    end = start + kOverlap;
  }
}

}  // namespace pack
