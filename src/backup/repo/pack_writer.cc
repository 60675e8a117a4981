/*
 * Buffers sealed blobs into one open pack. On flush it appends the sealed header and its length,
 * names the pack by the BLAKE3 of the whole buffer and records an index entry for each blob. add
 * seals a plaintext and hands it to add_sealed, which closes the pack once the buffer reaches the
 * target. flush either stores the closed pack at once or queues it for upload_queued, and finish
 * runs flush before upload_queued so the last open pack is drained with the queue.
 */
#include "backup/repo/pack_writer.h"

#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/format_constants.h"
#include "backup/repo/blob_payload.h"
#include "backup/repo/objects.h"
#include "backup/repo/repo.h"
#include "util/blake3.h"
#include "util/platform.h"

namespace backup::repo {

namespace {

// Kind (1), blob id (32), offset (8) and length (4).
constexpr std::size_t HEADER_ENTRY_BYTES = 45;

double seconds_since(const timespec& start) {
  const timespec now = zub::platform::current().monotonic();
  // A negative nanosecond difference is offset by the seconds term; for example, going from 2.1 s
  // to 3.0 s gives 1 + (-0.1) = 0.9.
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

timespec now() { return zub::platform::current().monotonic(); }

zub::ByteView label() { return zub::as_bytes(crypto::kPackHeaderLabel); }

}  // namespace

PackWriter::PackWriter(Repo& repo)
    : PackWriter(repo.storage(), repo.keys().data, repo.config().pack_target) {}

PackWriter::PackWriter(storage::Storage& storage, const crypto::Key32& data_key, std::uint32_t pack_target)
    : storage_(storage), data_key_(data_key), pack_target_(pack_target) {}

zub::Result<void> PackWriter::add(std::uint8_t kind, const Id& id, zub::ByteView plaintext, BackupStats& stats) {
  auto start = now();
  const auto payload = ZUB_TRY(encode_blob(plaintext));
  stats.compress_secs += seconds_since(start);
  start = now();
  const auto sealed = ZUB_TRY_CRYPTO(crypto::seal(data_key_, kind, id, payload));
  stats.encrypt_secs += seconds_since(start);
  return add_sealed(kind, id, sealed, stats);
}

zub::Result<void> PackWriter::add_sealed(std::uint8_t kind, const Id& id, zub::ByteView sealed, BackupStats& stats) {
  // The offset is taken before the append, so it is where the blob starts; the first blob of a
  // pack is at 0.
  pending_.push_back(Pending{id, buf_.size(), kind, static_cast<std::uint32_t>(sealed.size())});
  buf_.insert(buf_.end(), sealed.begin(), sealed.end());
  accepted_.insert(BlobKey{kind, id});
  // The check follows the append, so a pack can overrun the target by up to one blob. A target of
  // 0 closes a pack after every blob.
  if (buf_.size() >= pack_target_) return flush(stats);
  return zub::ok();
}

zub::Result<void> PackWriter::flush(BackupStats& stats) {
  if (pending_.empty()) return zub::ok();
  zub::Bytes header;
  // Four count bytes plus 45 per blob, for example 94 bytes for two blobs.
  header.reserve(4 + HEADER_ENTRY_BYTES * pending_.size());
  zub::put_le<std::uint32_t>(header, static_cast<std::uint32_t>(pending_.size()));
  for (const auto& p : pending_) {
    header.push_back(p.kind);
    header.insert(header.end(), p.blob.begin(), p.blob.end());
    zub::put_le<std::uint64_t>(header, p.offset);
    zub::put_le<std::uint32_t>(header, p.length);
  }
  auto start = now();
  const auto sealed = ZUB_TRY_CRYPTO(crypto::seal(data_key_, crypto::kPackHeader, label(), header));
  stats.encrypt_secs += seconds_since(start);
  buf_.insert(buf_.end(), sealed.begin(), sealed.end());
  // With this trailer, the sealed header starts at the file size minus 4 minus this value.
  zub::put_le<std::uint32_t>(buf_, static_cast<std::uint32_t>(sealed.size()));

  start = now();
  // The id covers the blobs, the sealed header and its length trailer alike.
  const Id pack = zub::blake3::hash(buf_);
  stats.hash_secs += seconds_since(start);
  stats.stored_bytes += buf_.size();
  for (const auto& p : pending_) index_entries_.push_back(IndexEntry{p.blob, Location{pack, p.offset, p.length, p.kind}});
  pending_.clear();

  const unsigned concurrency = storage_.concurrency();
  if (concurrency > 1) {
    // buf_ is reset after the move so the next pack starts from an empty buffer. The queue is
    // drained once it holds one pack per request the storage takes.
    queue_.push_back(Queued{pack_path(pack), std::move(buf_)});
    buf_ = zub::Bytes();
    if (queue_.size() >= concurrency) return upload_queued(stats);
    return zub::ok();
  }
  start = now();
  ZUB_TRY(storage_.put(pack_path(pack), buf_));
  stats.write_secs += seconds_since(start);
  buf_.clear();
  return zub::ok();
}

zub::Result<void> PackWriter::upload_queued(BackupStats& stats) {
  if (queue_.empty()) return zub::ok();
  const auto start = now();
  // There is one slot per queued pack. Each thread writes only its own slot, and a slot left empty
  // is reported as a panic.
  std::vector<std::optional<zub::Result<void>>> results(queue_.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(queue_.size());
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      try {
        // Threads read queue_ and write results by reference; both outlive the threads because the
        // jthreads are joined at the closing brace of this block.
        threads.emplace_back([this, i, &results] {
          try {
            results[i] = storage_.put(queue_[i].name, queue_[i].bytes);
          } catch (...) {
            results[i] = zub::Error::other("an upload thread panicked");
          }
        });
      } catch (const std::exception& e) {
        // A thread that cannot start leaves its failure in its slot, and the loop goes on starting
        // the rest.
        results[i] = zub::Error::other(fmt::format("could not start an upload thread: {}", e.what()));
      }
    }
  }  // every started thread has ended here
  stats.write_secs += seconds_since(start);
  // The queue is cleared before the results are checked, so it is empty after a failure too.
  queue_.clear();
  // Results are scanned in queue order and the first failure is returned, even if later packs were
  // stored.
  for (auto& r : results) {
    if (!r) return zub::Error::other("an upload thread panicked");
    if (!r->ok()) return std::move(*r).take_error();
  }
  return zub::ok();
}

zub::Result<std::vector<IndexEntry>> PackWriter::finish(BackupStats& stats) && {
  // flush may queue the last pack, so upload_queued must run after it.
  ZUB_TRY(flush(stats));
  ZUB_TRY(upload_queued(stats));
  return std::move(index_entries_);
}

}  // namespace backup::repo
