// Content-defined chunking: a byte source cut into chunks whose boundaries
// depend only on the content (and the repository's gear table), so an
// insertion moves only the chunks around it.
//
// Cut rule: a chunk is at least min + 1 and at most max bytes, except the last
// one of a source, which is whatever remains. The first min bytes of a chunk
// are not hashed; h := (h << 1) + gear[byte]; below avg a cut needs the top
// k + 1 bits of h zero (k = log2 avg), from avg on only the top k - 1. The
// buffer is filled to at least max bytes (reads of at least 64 KiB) before a
// cut is looked for, so cut points never depend on how the source splits its
// reads. One chunker per source, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backup/chunker/gear.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::chunker {

// Where the chunker reads from: the count read into `buf`, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual zub::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

struct ChunkSizes {
  std::uint32_t min = 0;
  std::uint32_t avg = 0;  // a power of two, min < avg < max (the config checks it)
  std::uint32_t max = 0;
};

// Where the next chunk ends within `data` (the buffered bytes, filled as the
// rule asks): the cut rule alone, for tests and the chunker.
std::size_t find_cut(const Gear& gear, const ChunkSizes& sizes, zub::ByteView data);

class Chunker {
 public:
  // `gear` and `source` are borrowed for the chunker's lifetime.
  Chunker(const Gear& gear, ByteSource& source, ChunkSizes sizes) : gear_(gear), source_(source), sizes_(sizes) {}

  // The next chunk, nothing at the end, or the source's read error.
  zub::Result<std::optional<zub::Bytes>> next_chunk();

 private:
  zub::Result<void> fill();

  const Gear& gear_;
  ByteSource& source_;
  ChunkSizes sizes_;
  zub::Bytes buffer_;
  std::size_t start_ = 0;  // bytes before it were handed out already
  bool end_ = false;
};

}  // namespace backup::chunker
