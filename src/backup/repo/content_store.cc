/*
 * Cuts a byte stream into chunks, names each by a keyed digest and stores through a BlobSink only
 * chunks not already there, while hashing the whole content unkeyed. store_file opens a file and
 * reads it through FileSource with a one-byte allowance past the expected size, reporting a size
 * mismatch as a changed file. Source errors come back inside the outcome with whatever was read,
 * while a failure to store returns an error.
 */
#include "backup/repo/content_store.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "backup/crypto/hash.h"
#include "backup/repo/stopwatch.h"
#include "util/blake3.h"
#include "util/platform.h"

namespace backup::repo {

namespace {

constexpr std::uint8_t kDataBlob = 1;

// A file read through the platform layer, cut off after `limit` bytes.
class FileSource : public chunker::ByteSource {
 public:
  FileSource(zub::platform::File file, std::uint64_t limit) : file_(std::move(file)), left_(limit) {}
  zub::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (left_ == 0) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    const std::size_t n = ZUB_TRY(zub::platform::current().read(file_.fd(), buf.first(want)));
    left_ -= n;
    return n;
  }

 private:
  zub::platform::File file_;
  std::uint64_t left_;
};

}  // namespace

zub::Result<ContentOutcome> store_stream(chunker::ByteSource& source, const ChunkingContext& ctx, BlobSink& sink,
                                         BackupStats& stats) {
  ContentOutcome out;
  chunker::Chunker& chunker = ctx.chunker;
  chunker.start(source);
  zub::blake3::Hasher digest;
  for (;;) {
    Stopwatch cut_time;
    auto next = chunker.next_chunk();
    stats.read_secs += cut_time.seconds();
    if (!next.ok()) {
      out.source_error = std::move(next).take_error();
      return out;
    }
    if (!next->has_value()) break;
    const zub::ByteView chunk = **next;
    Stopwatch hash_time;
    digest.update(chunk);
    const Id id = crypto::keyed_digest(ctx.id_key, chunk);
    stats.hash_secs += hash_time.seconds();
    stats.bytes_read += chunk.size();
    // Only chunks the sink lacks are stored and counted in new_bytes. A repeat within the same
    // file is also skipped, because has covers blobs accepted earlier in the run.
    if (!sink.has(kDataBlob, id)) {
      ZUB_TRY(sink.add(kDataBlob, id, chunk, stats));
      stats.new_bytes += chunk.size();
    }
    out.content.chunks.push_back(id);
    out.content.byte_count += chunk.size();
  }
  out.content.digest = digest.finalize();
  return out;
}

zub::Result<ContentOutcome> store_file(const std::string& path, std::uint64_t expected_size,
                                       const ChunkingContext& ctx, BlobSink& sink, BackupStats& stats) {
  auto file = zub::platform::File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file.ok()) return ContentOutcome{std::move(file).take_error(), {}};
  // Reading one byte past the expected size lets growth show: a file expected at 100 bytes that
  // grew yields 101 and fails the check below. UINT64_MAX is kept as is so the sum cannot wrap.
  const std::uint64_t limit = expected_size == UINT64_MAX ? expected_size : expected_size + 1;
  FileSource source(std::move(*file), limit);
  auto out = ZUB_TRY(store_stream(source, ctx, sink, stats));
  if (!out.source_error && out.content.byte_count != expected_size)
    out.source_error = zub::Error::invalid_data(
        fmt::format("changed while it was read ({} bytes, expected {})", out.content.byte_count, expected_size));
  return out;
}

}  // namespace backup::repo
