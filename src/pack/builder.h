// The block builder of a pack run: keeps the archive's chunk table and the new
// snapshot's entries, stores each distinct chunk once (dedup by digest and
// length), fills one open block per block kind and seals a block when the next
// chunk would take it past the block size, handing it to the compression workers
// through the memory window and the bounded job channel.
//
// Used by the producer's thread alone. Sealing blocks that thread while the
// window is full or the job channel holds its capacity.
#pragma once

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/file_entry.h"
#include "format/tables.h"
#include "options/options.h"
#include "options/window.h"
#include "pack/early_lzma.h"
#include "planner/channel.h"
#include "planner/job.h"
#include "util/bytes.h"
#include "util/error.h"
#include "walk/walk.h"

namespace pack {

inline constexpr std::uint32_t kUnsealed = 0xFFFFFFFF;

// The early LZMA2 encoder of an open block: cancelled when the block is
// dropped unsealed, released when it is sealed (a worker then finishes it).
class EarlyHandle {
 public:
  EarlyHandle() = default;
  EarlyHandle(EarlyLzma* owner, std::shared_ptr<EarlyLzma::Encoder> e) : owner_(owner), e_(std::move(e)) {}
  EarlyHandle(EarlyHandle&& o) noexcept : owner_(o.owner_), e_(std::move(o.e_)) {}
  EarlyHandle& operator=(EarlyHandle&& o) noexcept {
    cancel();
    owner_ = o.owner_;
    e_ = std::move(o.e_);
    return *this;
  }
  ~EarlyHandle() { cancel(); }
  explicit operator bool() const { return e_ != nullptr; }
  const std::shared_ptr<EarlyLzma::Encoder>& get() const { return e_; }
  void release() { e_.reset(); }

 private:
  void cancel() {
    if (e_) owner_->cancel(e_);
    e_.reset();
  }
  EarlyLzma* owner_ = nullptr;
  std::shared_ptr<EarlyLzma::Encoder> e_;
};

struct OpenBlock {
  zub::Bytes data;
  std::vector<std::uint32_t> chunk_ids;
  EarlyHandle early;
};

// How a new chunk gets its block kind: fixed by the caller, else classified.
struct KindRule {
  std::optional<std::uint8_t> fixed;
  bool executable = false;
  bool strict = false;
};

// Identity of a file by device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct DedupKey {
  format::Digest digest;
  std::uint32_t length;
  bool operator==(const DedupKey&) const = default;
};
struct DedupKeyHash {
  std::size_t operator()(const DedupKey& k) const noexcept;
};

// A tensor piece by what identifies it across the files of one model family:
// the tensor's name, dtype and shape and the piece's offset within the tensor.
struct TensorKey {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t offset = 0;
  auto operator<=>(const TensorKey&) const = default;
};

// Where a tensor piece was first stored in this run: the model file it was read
// from, its offset in that file and its chunk (never an XOR delta).
struct TensorBase {
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t chunk = 0;
};

// Whether bytes begin like an executable (MZ, ELF, Mach-O, universal binary).
bool looks_executable(zub::ByteView head);

class Builder {
 public:
  // `chunks`: the base state's chunk table; `next_block`: its block count.
  Builder(std::vector<format::ChunkRef> chunks, Channel<Job>& jobs, Window& window, std::uint64_t block_limit,
          std::uint32_t next_block);

  // Places one chunk (or finds it stored already) and returns its id.
  zub::Result<std::uint32_t> add_chunk(const format::Digest& digest, std::uint64_t length, zub::ByteView stored,
                                       const KindRule& kind, std::uint8_t recipe = 0, std::uint32_t base = 0);
  // Seals the open block of `kind`, if any.
  zub::Result<void> seal(std::uint8_t kind);
  // Begins the LZMA2 of every block but an incompressible one as soon as it
  // is opened (balanced mode).
  void use_early(EarlyLzma* early) { early_ = early; }
  // Seals the open blocks of every kind, numbered in kind order.
  zub::Result<void> seal_all();
  // Appends the entry of a regular file.
  void push_file(const InputFile& input, std::uint64_t size, std::int64_t mtime_seconds, const format::Digest& digest,
                 std::uint8_t transform, std::uint64_t stored, std::vector<std::uint32_t> chunk_ids);
  // Reads, hashes, chunks and places one large file piece by piece, then appends
  // its entry. Answers false, placing nothing, when the file turns out to be
  // `skip` (the archive being written).
  zub::Result<bool> add_streamed(const InputFile& input, std::uint64_t piece, std::optional<FileId> skip = {});

  // One streamed reading of a file, its chunks placed, its entry not yet made.
  struct Streamed {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;  // when the file was opened
    format::Digest digest{};
    std::vector<std::uint32_t> chunk_ids;
    FileStamp opened;  // the file's status when it was opened
    FileStamp read;    // and once it was read to its end
  };
  // add_streamed without the entry: nothing when the file is `skip`. Errors of
  // the file itself carry its path.
  zub::Result<std::optional<Streamed>> read_streamed(const InputFile& input, std::uint64_t piece,
                                                      std::optional<FileId> skip = {});

  std::vector<format::ChunkRef> chunks;
  std::vector<format::FileEntry> entries;
  std::array<std::optional<OpenBlock>, kKinds> open;
  std::unordered_map<DedupKey, std::uint32_t, DedupKeyHash> dedup;
  // Delta bases of model-family packing; empty at the start of every run.
  std::map<TensorKey, TensorBase> tensor_bases;
  PackStats stats;

 private:
  // The open block of `kind` numbered and taken out, if it holds anything.
  std::optional<Job> take(std::uint8_t kind);
  // Waits for a window slot and hands the block to the workers.
  zub::Result<void> send(Job job);

  Channel<Job>& jobs_;
  Window& window_;
  const std::uint64_t block_limit_;
  std::uint32_t next_block_;
  EarlyLzma* early_ = nullptr;
};

}  // namespace pack
