#include "pack/shape_cache.h"

#include <cstring>

namespace pack {

std::size_t ShapeCache::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h;
  std::memcpy(&h, k.digest.data(), sizeof h);  // a BLAKE3 digest is already uniform
  return static_cast<std::size_t>(h ^ k.length);
}

bool ShapeCache::claim(const Key& key, Shaped& found) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key);
  if (inserted) return true;
  // the first file is preparing it on another thread, never waiting itself
  ready_.wait(lock, [&] { return it->second.ready; });
  found = it->second.shaped;
  return false;
}

void ShapeCache::publish(const Key& key, Shaped shaped) {
  {
    const std::lock_guard lock(mutex_);
    Entry& e = entries_[key];
    e.shaped = std::move(shaped);
    e.ready = true;
  }
  ready_.notify_all();
}

void ShapeCache::abandon(const Key& key) {
  {
    const std::lock_guard lock(mutex_);
    Entry& e = entries_[key];
    e.shaped = {};
    e.ready = true;
  }
  ready_.notify_all();
}

void ShapeCache::drop_bytes(const Key& key) {
  std::shared_ptr<const zub::Bytes> dropped;  // freed outside the lock
  const std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) dropped = std::move(it->second.shaped.bytes);
}

}  // namespace pack
