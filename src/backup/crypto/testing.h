// Test helpers of the crypto component, for its own tests and for others'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "backup/crypto/random_internal.h"
#include "util/bytes.h"

namespace backup::crypto::testing {

// Replaces the random source for the life of the object. The function is
// called once per request (at most 256 bytes each) and returns false to fail it.
class ScopedRandom {
 public:
  explicit ScopedRandom(internal::RandomHook h) : previous_(internal::set_random_hook(std::move(h))) {}
  ~ScopedRandom() { internal::set_random_hook(std::move(previous_)); }
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  internal::RandomHook previous_;
};

// A deterministic stream for golden vectors: byte i of everything drawn is
// (seed + i) mod 256, counted across requests.
inline internal::RandomHook counting_random(std::uint8_t seed = 0) {
  return [next = seed](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = next++;
    return true;
  };
}

// Serves `good_requests` requests from the counting stream, then fails.
inline internal::RandomHook failing_random_after(std::size_t good_requests) {
  return [left = good_requests, inner = counting_random()](std::span<std::uint8_t> out) mutable {
    if (left == 0) return false;
    --left;
    return inner(out);
  };
}

// Bytes from lower-case or upper-case hex text (test data only; no checks).
inline zub::Bytes from_hex(std::string_view hex) {
  zub::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A file in the temporary folder that is removed with the object.
class TempFile {
 public:
  explicit TempFile(zub::ByteView content) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/zub-crypto-test-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    path_ = pattern;
    if (fd >= 0) {
      std::size_t at = 0;
      while (at < content.size()) {
        const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Standard output of a shell command with its trailing line breaks removed;
// `exit_code` receives the command's status. For running the oracles (b3sum,
// argon2, Debian's python3) with fixed arguments only.
inline std::string command_output(const std::string& cmd, int* exit_code = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (exit_code) *exit_code = status;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Whether a program is on PATH (or at the absolute path given).
inline bool have_tool(const std::string& name) {
  int rc = -1;
  command_output("command -v " + name + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

}  // namespace backup::crypto::testing
