// Windows metadata of a tree entry: attribute bits, security descriptor and
// alternate data streams. Plain values; the tree record carries them (see
// backup/repo/tree.h for their bytes and bounds).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace backup::winmeta {

// One alternate data stream.
struct Stream {
  std::string name;  // not empty, without "/", ":" or "\"
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};  // plain BLAKE3 of the content; all zeros: not read yet
  std::vector<std::array<std::uint8_t, 32>> chunks;  // data blob ids, in order
  bool operator==(const Stream&) const = default;
};

inline constexpr std::size_t kMaxSecurityDescriptor = 1048576;  // 1 MiB
inline constexpr std::size_t kMaxStreams = 4096;

struct Extras {
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> security_descriptor;  // at most kMaxSecurityDescriptor bytes
  std::vector<Stream> streams;                    // at most kMaxStreams
  bool operator==(const Extras&) const = default;
};

}  // namespace backup::winmeta
