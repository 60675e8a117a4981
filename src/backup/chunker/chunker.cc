#include "backup/chunker/chunker.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace backup::chunker {

namespace {

constexpr std::size_t kMinRead = 65536;
constexpr std::size_t kMaxRequest = 2147483647;

}  // namespace

std::size_t find_cut(const Gear& gear, const ChunkSizes& sizes, zub::ByteView data) {
  const std::size_t len = data.size();
  if (len <= sizes.min) return len;
  const std::size_t limit = std::min<std::size_t>(sizes.max, len);
  const unsigned k = static_cast<unsigned>(std::countr_zero(sizes.avg));
  const std::uint64_t* g = gear.table.data();
  const std::uint8_t* b = data.data();
  std::uint64_t h = 0;
  std::size_t i = sizes.min;
  const std::size_t strict_end = std::min<std::size_t>(sizes.avg, limit);
  const unsigned strict_shift = 63 - k;  // h >> this is 0: the top k + 1 bits are zero
  for (; i < strict_end; ++i) {
    h = (h << 1) + g[b[i]];
    if ((h >> strict_shift) == 0) return i + 1;
  }
  // the top k - 1 bits; with k = 1 that is no bit at all, so any position cuts
  if (k <= 1) return i < limit ? i + 1 : limit;
  const unsigned loose_shift = 65 - k;
  for (; i < limit; ++i) {
    h = (h << 1) + g[b[i]];
    if ((h >> loose_shift) == 0) return i + 1;
  }
  return limit;
}

zub::Result<void> Chunker::fill() {
  if (buffer_.size() - start_ >= sizes_.max || end_) return zub::ok();
  // keep the unread bytes at the front once, before the buffer grows
  if (start_ > 0) {
    const std::size_t rest = buffer_.size() - start_;
    std::memmove(buffer_.data(), buffer_.data() + start_, rest);
    buffer_.resize(rest);
    start_ = 0;
  }
  while (buffer_.size() < sizes_.max && !end_) {
    const std::size_t old = buffer_.size();
    const std::size_t target = std::max<std::size_t>(sizes_.max, old + kMinRead);
    const std::size_t want = std::min(target - old, kMaxRequest);
    buffer_.resize(old + want);
    auto n = source_.read(std::span<std::uint8_t>(buffer_.data() + old, want));
    if (!n.ok()) {
      buffer_.resize(old);
      return std::move(n).take_error();
    }
    buffer_.resize(old + *n);
    if (*n == 0) end_ = true;
  }
  return zub::ok();
}

zub::Result<std::optional<zub::Bytes>> Chunker::next_chunk() {
  ZUB_TRY(fill());
  const zub::ByteView rest(buffer_.data() + start_, buffer_.size() - start_);
  if (rest.empty()) return std::optional<zub::Bytes>();
  const std::size_t cut = find_cut(gear_, sizes_, rest);
  zub::Bytes chunk(rest.begin(), rest.begin() + cut);
  start_ += cut;
  return std::optional<zub::Bytes>(std::move(chunk));
}

}  // namespace backup::chunker
