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
#include <memory>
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

// One chunker may cut many sources in turn (one at a time): its buffer of
// max + 64 KiB bytes is allocated once and never zeroed, so a small file costs
// no more than its own bytes.
class Chunker {
 public:
  // `gear` is borrowed for the chunker's lifetime.
  Chunker(const Gear& gear, ChunkSizes sizes);

  // Starts on a new source (borrowed until the next start), dropping what is
  // left of the previous one.
  void start(ByteSource& source);

  // The next chunk, valid until the next call; nothing at the end; or the
  // source's read error.
  zub::Result<std::optional<zub::ByteView>> next_chunk();

 private:
  zub::Result<void> fill();

  const Gear& gear_;
  ChunkSizes sizes_;
  ByteSource* source_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t start_ = 0;  // bytes before it were handed out already
  std::size_t end_of_data_ = 0;
  bool end_ = true;
};

}  // namespace backup::chunker
