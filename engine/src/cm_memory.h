// Zero-filled memory for the model's tables.
//
// Pages come from the kernel already zeroed and are only materialised when
// first touched, so a short stream pays for the few buckets it reaches rather
// than for filling hundreds of MiB. Allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zub_cm {

// Whether a table of table_bytes is worth huge pages for a stream of `size`
// bytes. Each byte reaches up to 22 random buckets of a table set, so a stream
// longer than table_bytes / 65536 touches a good part of every 2 MiB page:
// then one huge page costs less than faulting in its small pages one by one,
// and TLB misses drop. Shorter streams would pay for zeroing what they never use.
inline bool wants_huge_pages(std::uint64_t size, std::uint64_t table_bytes) {
  return size >= (table_bytes >> 16);
}

class ZeroMemory {
 public:
  ZeroMemory() = default;
  // `bytes` zeroed bytes; `huge_pages` asks for transparent huge pages, which
  // pay off when a long stream touches the whole table at random.
  ZeroMemory(std::size_t bytes, bool huge_pages);
  ~ZeroMemory();
  ZeroMemory(ZeroMemory&& other) noexcept;
  ZeroMemory& operator=(ZeroMemory&& other) noexcept;
  ZeroMemory(const ZeroMemory&) = delete;
  ZeroMemory& operator=(const ZeroMemory&) = delete;

  template <class T>
  T* as() const {
    return static_cast<T*>(base_);
  }
  std::size_t size_bytes() const { return bytes_; }

 private:
  void* base_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace zub_cm
