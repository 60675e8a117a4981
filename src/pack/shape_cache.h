// What the preparation of a file's content gives, kept for the run so that a
// file whose content was met before (same BLAKE3 digest and length) skips its
// transform trials, its chunking and its chunk hashing: those depend on the
// bytes alone, so reusing them changes nothing in the archive.
//
// The first file of a content to register prepares it and publishes the
// shape; files of that content that register meanwhile wait for it. The
// stored bytes stay in the cache only until the first file is placed: from
// then on every chunk of the content is in the builder's dedup map, and a
// later file needs only the shape.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/tables.h"
#include "util/bytes.h"

namespace pack {

// The chunked form of one content.
struct Shape {
  std::uint8_t transform = 0;  // the kept transform's id, else 0
  std::uint64_t stored = 0;    // length of the stored form
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;  // (offset, length) in the stored form
  std::vector<format::Digest> digests;  // each chunk's BLAKE3
  std::vector<std::uint8_t> kinds;      // each chunk's block kind
};

// A shape with the stored bytes it was cut from, while they are kept.
struct Shaped {
  std::shared_ptr<const Shape> shape;
  std::shared_ptr<const zub::Bytes> bytes;  // null once the first file was placed
};

class ShapeCache {
 public:
  struct Key {
    format::Digest digest;
    std::uint64_t length;
    bool operator==(const Key&) const = default;
  };

  // Registers the content: true when the caller is the first and must
  // prepare it (then publish or abandon it); false with `found` set when the
  // content was prepared (waiting for it if it is being prepared), or with
  // `found` empty when its preparation was abandoned.
  bool claim(const Key& key, Shaped& found);
  void publish(const Key& key, Shaped shaped);
  // The first file could not prepare it: those waiting prepare it themselves.
  void abandon(const Key& key);
  // The first file of the content is placed: its bytes are no longer needed.
  void drop_bytes(const Key& key);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    bool ready = false;
    Shaped shaped;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace pack
