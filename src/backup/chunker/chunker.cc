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

Chunker::Chunker(const Gear& gear, ChunkSizes sizes)
    // fill stops once max bytes are held, and reads at most 64 KiB past that
    : gear_(gear), sizes_(sizes), buffer_(new std::uint8_t[std::size_t{sizes.max} + kMinRead]),
      capacity_(std::size_t{sizes.max} + kMinRead) {}

void Chunker::start(ByteSource& source) {
  source_ = &source;
  start_ = 0;
  end_of_data_ = 0;
  end_ = false;
}

zub::Result<void> Chunker::fill() {
  if (end_of_data_ - start_ >= sizes_.max || end_) return zub::ok();
  // keep the unread bytes at the front once, before reading more
  if (start_ > 0) {
    const std::size_t rest = end_of_data_ - start_;
    std::memmove(buffer_.get(), buffer_.get() + start_, rest);
    end_of_data_ = rest;
    start_ = 0;
  }
  while (end_of_data_ < sizes_.max && !end_) {
    const std::size_t old = end_of_data_;
    const std::size_t target = std::min(std::max<std::size_t>(sizes_.max, old + kMinRead), capacity_);
    const std::size_t want = std::min(target - old, kMaxRequest);
    const std::size_t n = ZUB_TRY(source_->read(std::span<std::uint8_t>(buffer_.get() + old, want)));
    end_of_data_ = old + n;
    if (n == 0) end_ = true;
  }
  return zub::ok();
}

zub::Result<std::optional<zub::ByteView>> Chunker::next_chunk() {
  if (source_ == nullptr) return std::optional<zub::ByteView>();
  ZUB_TRY(fill());
  const zub::ByteView rest(buffer_.get() + start_, end_of_data_ - start_);
  if (rest.empty()) return std::optional<zub::ByteView>();
  const std::size_t cut = find_cut(gear_, sizes_, rest);
  start_ += cut;
  return std::optional<zub::ByteView>(rest.first(cut));
}

}  // namespace backup::chunker
