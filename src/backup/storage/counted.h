// A storage that forwards every operation to another and counts the requests
// and payload bytes, for the request report after a backup command.
//
// The request counter of an operation rises before the inner storage is asked,
// so failed requests count too; the byte counters rise only on success.
// Counting never changes a result. Copies share the inner storage and the
// counters; every operation may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "backup/storage/storage.h"

namespace backup::storage {

// The counters of one counted storage; relaxed atomic additions, read once
// the command's threads have finished.
struct RequestCounts {
  std::atomic<std::uint64_t> gets{0};         // calls of get
  std::atomic<std::uint64_t> ranged_gets{0};  // calls of get_range
  std::atomic<std::uint64_t> puts{0};         // calls of put and put_new
  std::atomic<std::uint64_t> deletes{0};      // calls of remove
  std::atomic<std::uint64_t> lists{0};        // calls of list
  std::atomic<std::uint64_t> bytes_down{0};   // bytes returned by successful get and get_range
  std::atomic<std::uint64_t> bytes_up{0};     // bytes given to successful put and put_new
};

class Counted final : public Storage {
 public:
  Counted(std::shared_ptr<Storage> inner, std::shared_ptr<RequestCounts> counts);

  std::string describe() override;
  zub::Result<zub::Bytes> get(const std::string& name) override;
  zub::Result<zub::Bytes> get_range(const std::string& name, std::uint64_t offset, std::uint32_t length) override;
  zub::Result<void> put(const std::string& name, zub::ByteView data) override;
  zub::Result<void> put_new(const std::string& name, zub::ByteView data) override;
  zub::Result<void> remove(const std::string& name) override;
  zub::Result<std::vector<ObjectInfo>> list(const std::string& prefix) override;
  zub::Result<void> clear_partial() override;
  unsigned concurrency() override;

  const RequestCounts& counts() const { return *counts_; }

 private:
  std::shared_ptr<Storage> inner_;
  std::shared_ptr<RequestCounts> counts_;
};

}  // namespace backup::storage
