#include "cm_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

// Under AddressSanitizer the tables come from its allocator, so that an index
// past a table's end is caught rather than landing in a neighbouring mapping.
#if defined(__SANITIZE_ADDRESS__)
#define ZUB_CM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUB_CM_HEAP 1
#endif
#endif

namespace zub_cm {

namespace {

void release(void* p, std::size_t bytes) {
#ifdef ZUB_CM_HEAP
  (void)bytes;
  std::free(p);
#else
  ::munmap(p, bytes);
#endif
}

}  // namespace

ZeroMemory::ZeroMemory(std::size_t bytes, bool huge_pages) {
  if (bytes == 0) bytes = 1;
#ifdef ZUB_CM_HEAP
  (void)huge_pages;
  void* p = std::calloc(bytes, 1);
  if (p == nullptr) throw std::bad_alloc();
#else
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge_pages) ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
#else
  (void)huge_pages;
#endif
#endif
  base_ = p;
  bytes_ = bytes;
}

ZeroMemory::~ZeroMemory() {
  if (base_ != nullptr) release(base_, bytes_);
}

ZeroMemory::ZeroMemory(ZeroMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ZeroMemory& ZeroMemory::operator=(ZeroMemory&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) release(base_, bytes_);
    base_ = std::exchange(other.base_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

}  // namespace zub_cm
