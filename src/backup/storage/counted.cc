/*
 * Wraps a storage so each operation adds to a shared RequestCounts block and then returns the
 * inner storage's result unchanged. Request counters rise before the call; the byte counters rise
 * only after a success. describe, clear_partial and concurrency pass through without being
 * counted.
 */
#include "backup/storage/counted.h"

namespace backup::storage {

namespace {

// Relaxed ordering is enough because the counters are only read after the worker threads have
// joined.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

Counted::Counted(std::shared_ptr<Storage> inner, std::shared_ptr<RequestCounts> counts)
    : inner_(std::move(inner)), counts_(std::move(counts)) {}

std::string Counted::describe() { return inner_->describe(); }

zub::Result<zub::Bytes> Counted::get(const std::string& name) {
  add(counts_->gets, 1);
  auto r = inner_->get(name);
  // Adds the length actually returned, so a zero-length range counts as a request but adds no
  // bytes.
  if (r.ok()) add(counts_->bytes_down, r->size());
  return r;
}

zub::Result<zub::Bytes> Counted::get_range(const std::string& name, std::uint64_t offset, std::uint32_t length) {
  add(counts_->ranged_gets, 1);
  auto r = inner_->get_range(name, offset, length);
  if (r.ok()) add(counts_->bytes_down, r->size());
  return r;
}

zub::Result<void> Counted::put(const std::string& name, zub::ByteView data) {
  add(counts_->puts, 1);
  auto r = inner_->put(name, data);
  // Counts the size of the caller's payload, not anything the inner storage reports.
  if (r.ok()) add(counts_->bytes_up, data.size());
  return r;
}

zub::Result<void> Counted::put_new(const std::string& name, zub::ByteView data) {
  add(counts_->puts, 1);
  auto r = inner_->put_new(name, data);
  if (r.ok()) add(counts_->bytes_up, data.size());
  return r;
}

// A call that returns no bytes still counts as one delete, even when the name was missing.
zub::Result<void> Counted::remove(const std::string& name) {
  add(counts_->deletes, 1);
  return inner_->remove(name);
}

zub::Result<std::vector<ObjectInfo>> Counted::list(const std::string& prefix) {
  add(counts_->lists, 1);
  return inner_->list(prefix);
}

zub::Result<void> Counted::clear_partial() { return inner_->clear_partial(); }

unsigned Counted::concurrency() { return inner_->concurrency(); }

}  // namespace backup::storage
