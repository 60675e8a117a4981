// Test helpers for storages: a private temporary folder, an in-memory
// storage, a forwarding storage to override one operation of, and the list of
// storage factories that the conformance suite (conformance_test.cc) runs on.
//
// Another test binary runs the suite on its own storage by compiling
// conformance_test.cc into itself and adding a factory from any of its files:
//
//   const bool s3_registered = backup::storage::testing::add_conformance_factory(
//       {"s3", [] { return make_s3_test_storage(); }});
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/storage/storage.h"
#include "util/platform.h"

namespace backup::storage::testing {

// A private folder in the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir()
      : path_(zub::platform::current().make_temp_dir(zub::platform::current().temp_dir(), "zub-storage-test-").value()) {}
  ~TempDir() { (void)std::system(fmt::format("rm -rf '{}'", path_).c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Objects in a map; the contract of Storage without a disk.
class MemoryStorage : public Storage {
 public:
  std::string describe() override { return "memory"; }
  zub::Result<zub::Bytes> get(const std::string& name) override {
    const std::lock_guard lock(mutex_);
    const auto it = objects_.find(name);
    if (it == objects_.end()) return zub::Error::not_found(fmt::format("{} is missing", name));
    return it->second;
  }
  zub::Result<zub::Bytes> get_range(const std::string& name, std::uint64_t offset, std::uint32_t length) override {
    const std::lock_guard lock(mutex_);
    const auto it = objects_.find(name);
    if (it == objects_.end()) return zub::Error::not_found(fmt::format("{} is missing", name));
    if (length == 0) return zub::Bytes{};
    const auto& o = it->second;
    if (offset > o.size() || length > o.size() - offset) return zub::Error::unexpected_eof("failed to fill whole buffer");
    return zub::Bytes(o.begin() + static_cast<std::ptrdiff_t>(offset),
                      o.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  zub::Result<void> put(const std::string& name, zub::ByteView data) override {
    const std::lock_guard lock(mutex_);
    objects_[name] = zub::Bytes(data.begin(), data.end());
    return zub::ok();
  }
  zub::Result<void> put_new(const std::string& name, zub::ByteView data) override {
    const std::lock_guard lock(mutex_);
    if (objects_.count(name)) return zub::Error::already_exists("File exists (os error 17)");
    objects_[name] = zub::Bytes(data.begin(), data.end());
    return zub::ok();
  }
  zub::Result<void> remove(const std::string& name) override {
    const std::lock_guard lock(mutex_);
    objects_.erase(name);
    return zub::ok();
  }
  zub::Result<std::vector<ObjectInfo>> list(const std::string& prefix) override {
    const std::lock_guard lock(mutex_);
    std::vector<ObjectInfo> out;
    for (const auto& [name, data] : objects_)
      if (name.compare(0, prefix.size(), prefix) == 0) out.push_back({name, data.size(), 0, false});
    return out;
  }
  zub::Result<void> clear_partial() override { return zub::ok(); }
  unsigned concurrency() override { return 4; }

 private:
  std::mutex mutex_;
  std::map<std::string, zub::Bytes> objects_;
};

// Forwards every operation; tests override the one they want to change.
class ForwardingStorage : public Storage {
 public:
  explicit ForwardingStorage(Storage& inner) : inner_(inner) {}
  std::string describe() override { return inner_.describe(); }
  zub::Result<zub::Bytes> get(const std::string& n) override { return inner_.get(n); }
  zub::Result<zub::Bytes> get_range(const std::string& n, std::uint64_t o, std::uint32_t l) override {
    return inner_.get_range(n, o, l);
  }
  zub::Result<void> put(const std::string& n, zub::ByteView d) override { return inner_.put(n, d); }
  zub::Result<void> put_new(const std::string& n, zub::ByteView d) override { return inner_.put_new(n, d); }
  zub::Result<void> remove(const std::string& n) override { return inner_.remove(n); }
  zub::Result<std::vector<ObjectInfo>> list(const std::string& p) override { return inner_.list(p); }
  zub::Result<void> clear_partial() override { return inner_.clear_partial(); }
  unsigned concurrency() override { return inner_.concurrency(); }

 protected:
  Storage& inner_;
};

// The listed objects, or none and a test failure when listing failed (safe
// to loop over: it owns its value).
inline std::vector<ObjectInfo> objects(zub::Result<std::vector<ObjectInfo>> listed) {
  if (!listed.ok()) {
    ADD_FAILURE() << "list failed: " << listed.error().display();
    return {};
  }
  return std::move(listed).value();
}

// One storage the conformance suite runs on.
struct StorageFactory {
  std::string name;  // test-name suffix: letters, digits and "_"
  // A fresh, empty storage, or an error saying why it cannot run here (the
  // suite then skips, or fails when ZUB_STORAGE_REQUIRED is set).
  std::function<zub::Result<std::shared_ptr<Storage>>()> make;
};

inline void PrintTo(const StorageFactory& f, std::ostream* os) { *os << f.name; }

inline std::vector<StorageFactory>& conformance_factories() {
  static std::vector<StorageFactory> factories;
  return factories;
}

// Call from a static initialiser; returns true so it can initialise a bool.
inline bool add_conformance_factory(StorageFactory f) {
  conformance_factories().push_back(std::move(f));
  return true;
}

}  // namespace backup::storage::testing
