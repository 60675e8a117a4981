// Test helpers shared by the tests of the pack side: a private temporary folder
// removed on every path, and small file helpers. Tests only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/platform.h"

namespace pack::testing {

// Removes a file or a whole tree; errors are ignored.
inline void remove_tree(const std::string& path) {
  auto& os = zub::platform::current();
  auto st = os.lstat(path);
  if (!st.ok()) return;
  if (S_ISDIR(st->st_mode)) {
    (void)os.chmod(path, 0700);
    if (auto list = os.list_dir(path); list.ok())
      for (const auto& e : *list) remove_tree(path + "/" + e.name);
    (void)os.rmdir(path);
  } else {
    (void)os.unlink(path);
  }
}

class TempDir {
 public:
  TempDir() {
    auto& os = zub::platform::current();
    auto d = os.make_temp_dir(os.temp_dir(), "zub-test-");
    if (!d.ok()) throw std::runtime_error(d.error().message());
    path_ = *d;
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  auto f = zub::platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) throw std::runtime_error(f.error().message() + ": " + path);
  const auto* p = reinterpret_cast<const std::uint8_t*>(content.data());
  if (!f->write_all({p, content.size()}).ok()) throw std::runtime_error("write " + path);
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& content) {
  write_file(path, std::string(content.begin(), content.end()));
}

inline void make_dir(const std::string& path) {
  if (!zub::platform::current().mkdir(path, 0755).ok()) throw std::runtime_error("mkdir " + path);
}

// Deterministic pseudo-random bytes (xorshift), for incompressible test data.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

}  // namespace pack::testing
