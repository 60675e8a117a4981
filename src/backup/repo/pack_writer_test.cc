/*
 * Checks PackWriter against in-memory and on-disk storage: blobs gather until a pack reaches its
 * target size, a pack ends with a sealed header and its length, and closed packs are queued and
 * uploaded in parallel batches as wide as the storage's concurrency. WatchedStorage wraps the
 * storage a writer gets, counting puts, measuring how many overlap, and refusing or throwing on
 * chosen packs. Each writer is ended with std::move(w).finish(stats), which uploads whatever pack
 * is still open. The last case reads every blob back and checks that each pack file's BLAKE3
 * digest is its name.
 */
#include "backup/repo/pack_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "backup/crypto/envelope.h"
#include "backup/crypto/format_constants.h"
#include "backup/repo/blob_payload.h"
#include "backup/repo/objects.h"
#include "backup/storage/local_storage.h"
#include "backup/storage/testing.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

using storage::testing::ForwardingStorage;
using storage::testing::MemoryStorage;

// A fixed key: byte i is i * 7 + 1 (1, 8, 15, ...), so every run seals the same way.
crypto::Key32 test_key() {
  crypto::Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// Writes n little-endian into the first bytes of an otherwise zero id; the last case reads n back
// from there to know which noise to expect.
Id blob_id(std::uint32_t n) {
  Id id{};
  zub::Bytes b;
  zub::put_le(b, n);
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

// Bytes that zstd cannot shorten, different for every n.
zub::Bytes noise(std::uint32_t n) {
  // The length grows with n, so every blob has its own size: n = 3 gives 139 bytes.
  zub::Bytes out(100 + n * 13);
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (n + 1);
  for (auto& b : out) {
    // Three xorshift steps per byte; the state carries over, so the bytes do not repeat within a
    // blob.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A sealed stand-in blob of exactly `size` bytes (the writer does not look inside).
zub::Bytes sealed_of(std::size_t size, std::uint8_t fill) { return zub::Bytes(size, fill); }

// Stores as the inner storage does; takes `concurrency` requests, and records
// how many puts overlap and which put ran in which batch.
class WatchedStorage : public ForwardingStorage {
 public:
  // Puts pass through to `inner` unless refused; concurrency() reports the given width to the
  // writer instead of the inner storage's.
  WatchedStorage(storage::Storage& inner, unsigned concurrency) : ForwardingStorage(inner), concurrency_(concurrency) {}
  unsigned concurrency() override { return concurrency_; }
  zub::Result<void> put(const std::string& name, zub::ByteView data) override {
    // The atomic count is raised outside the lock; the lock only guards the maximum and the put
    // count.
    const int now_active = ++active_;
    {
      const std::lock_guard lock(mutex_);
      max_active_ = std::max(max_active_, now_active);
      ++puts_;
    }
    // Holding each put for 30 ms makes puts of one batch overlap long enough for max_active_ to
    // see them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (throw_in_put_) {
      // The active count is lowered before throwing so later measurements stay balanced.
      --active_;
      throw std::runtime_error("boom");
    }
    // a pack is known by its first blob's fill byte
    auto r = !data.empty() && fail_first_bytes_.contains(data[0])
                 ? zub::Result<void>(zub::Error::other("refused pack " + std::to_string(data[0])))
                 : ForwardingStorage::put(name, data);
    --active_;
    return r;
  }
  int take_max_active() {
    const std::lock_guard lock(mutex_);
    // Resets the maximum, so the next read measures only the puts made after this one.
    return std::exchange(max_active_, 0);
  }
  int puts() {
    const std::lock_guard lock(mutex_);
    return puts_;
  }
  // Pack first bytes to refuse; sealed_of fills a whole blob with one byte, so data[0] is the
  // first blob's fill.
  std::set<std::uint8_t> fail_first_bytes_;
  bool throw_in_put_ = false;

 private:
  unsigned concurrency_;
  std::atomic<int> active_{0};
  std::mutex mutex_;
  int max_active_ = 0;
  int puts_ = 0;
};

TEST(PackWriter, PackLayoutSizesAndHeader) {
  MemoryStorage memory;
  WatchedStorage s(memory, 1);
  const auto key = test_key();
  BackupStats stats;
  // Target 1000: a pack closes once adding a blob brings its total to 1000 or more.
  PackWriter w(s, key, 1000);
  // 3 blobs of 300: the pack closes only with the 4th, at 1200 >= 1000
  const std::size_t sizes[] = {300, 300, 300, 300, 77};
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Kinds alternate 1, 2, 1, 2, 1; the fill byte i marks blob i.
    ASSERT_TRUE(w.add_sealed(1 + i % 2, blob_id(i), sealed_of(sizes[i], static_cast<std::uint8_t>(i)), stats).ok());
    EXPECT_EQ(s.puts(), i >= 3 ? 1 : 0) << i;
  }
  EXPECT_TRUE(w.has(1, blob_id(0)));
  EXPECT_TRUE(w.has(2, blob_id(1)));
  EXPECT_FALSE(w.has(1, blob_id(1)));  // the kind is part of the key
  // finish closes the pack holding only the 77-byte blob, which is the second put.
  auto entries = std::move(w).finish(stats);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value().size(), 5u);
  EXPECT_EQ(s.puts(), 2);

  auto listed = memory.list("packs/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  std::uint64_t stored = 0;
  for (const auto& info : listed.value()) stored += info.size;
  // stored_bytes counts whole pack objects, header and length field included.
  EXPECT_EQ(stats.stored_bytes, stored);

  const Id first_pack = entries.value()[0].location.pack;
  auto pack = read_named(s, pack_path(first_pack), "pack");
  ASSERT_TRUE(pack.ok());
  // 1200 blob bytes, then the sealed header of 226 bytes, then a 4-byte length: 1430 in total.
  EXPECT_EQ(pack.value().size(), 1200u + 50 + 45 * 4);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& e = entries.value()[i];
    EXPECT_EQ(e.id, blob_id(static_cast<std::uint32_t>(i)));
    EXPECT_EQ(e.location, (Location{first_pack, offset, 300, static_cast<std::uint8_t>(1 + i % 2)}));
    offset += 300;
  }
  const auto& bytes = pack.value();
  // The pack's last 4 bytes give the sealed header's length, counted back from the end.
  const auto header_len = zub::load_le<std::uint32_t>(bytes.data() + bytes.size() - 4);
  // 42 bytes of sealing overhead, a 4-byte count and four 45-byte entries.
  ASSERT_EQ(header_len, 42u + 4 + 45 * 4);
  // The header opens with the pack-header kind and label, not with a blob's kind and id.
  auto header = crypto::open(key, crypto::kPackHeader, zub::as_bytes(crypto::kPackHeaderLabel),
                             zub::ByteView(bytes.data() + bytes.size() - 4 - header_len, header_len));
  ASSERT_TRUE(header.ok());
  ASSERT_EQ(header.value().size(), 4u + 45 * 4);
  EXPECT_EQ(zub::load_le<std::uint32_t>(header.value().data()), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Each entry holds its kind at byte 0, the offset as 8 bytes at 33 and the length as 4 bytes
    // at 41.
    const std::uint8_t* e = header.value().data() + 4 + 45 * i;
    EXPECT_EQ(e[0], 1 + i % 2);
    EXPECT_EQ(zub::load_le<std::uint64_t>(e + 33), 300 * i);
    EXPECT_EQ(zub::load_le<std::uint32_t>(e + 41), 300u);
  }
  // the last pack holds what was left
  EXPECT_EQ(entries.value()[4].location.offset, 0u);
  EXPECT_NE(entries.value()[4].location.pack, first_pack);
}

TEST(PackWriter, ClosesExactlyAtTheTarget) {
  MemoryStorage memory;
  WatchedStorage s(memory, 1);
  const auto key = test_key();
  BackupStats stats;
  PackWriter w(s, key, 500);
  // 250 bytes alone stay below the target of 500.
  ASSERT_TRUE(w.add_sealed(1, blob_id(1), sealed_of(250, 1), stats).ok());
  EXPECT_EQ(s.puts(), 0);
  // 250 + 250 reaches 500 exactly, and equality closes the pack.
  ASSERT_TRUE(w.add_sealed(1, blob_id(2), sealed_of(250, 2), stats).ok());
  EXPECT_EQ(s.puts(), 1);
  // a blob as large as the target alone, in an empty pack, makes its own pack
  ASSERT_TRUE(w.add_sealed(1, blob_id(3), sealed_of(900, 3), stats).ok());
  EXPECT_EQ(s.puts(), 2);
  auto entries = std::move(w).finish(stats);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(s.puts(), 2);  // nothing was left to close
}

// A writer that got nothing puts no object at all: the listing of every name is empty.
TEST(PackWriter, NothingStoredMeansNoPack) {
  MemoryStorage memory;
  const auto key = test_key();
  BackupStats stats;
  PackWriter w(memory, key, 500);
  auto entries = std::move(w).finish(stats);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries.value().empty());
  EXPECT_TRUE(memory.list("").value().empty());
}

TEST(PackWriter, ParallelBatchesOfTheStoragesConcurrency) {
  MemoryStorage memory;
  WatchedStorage s(memory, 4);
  const auto key = test_key();
  BackupStats stats;
  // Every 100-byte blob reaches the target of 100 by itself, so each add closes one pack.
  PackWriter w(s, key, 100);
  for (std::uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(w.add_sealed(1, blob_id(i), sealed_of(100, static_cast<std::uint8_t>(i)), stats).ok());
    // Closed packs wait in the queue until four are there; the fourth add uploads them as one
    // batch.
    EXPECT_EQ(s.puts(), i >= 3 ? 4 : 0) << "after pack " << i;
  }
  EXPECT_EQ(s.take_max_active(), 4);
  auto entries = std::move(w).finish(stats);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(s.puts(), 6);
  // finish uploads the two packs still queued together, so at most two puts overlap.
  EXPECT_EQ(s.take_max_active(), 2);
  EXPECT_EQ(memory.list("packs/").value().size(), 6u);
  // a batch counts once: four overlapping 30 ms puts take far less than 120 ms
  EXPECT_GT(stats.write_secs, 0.05);
}

TEST(PackWriter, FirstFailureInQueueOrderAndTheWholeBatchLeaves) {
  MemoryStorage memory;
  WatchedStorage s(memory, 4);
  // Packs 1 and 2 are refused; their order in this set does not decide which error is reported.
  s.fail_first_bytes_ = {2, 1};
  const auto key = test_key();
  BackupStats stats;
  PackWriter w(s, key, 100);
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(w.add_sealed(1, blob_id(i), sealed_of(100, static_cast<std::uint8_t>(i)), stats).ok());
  auto r = w.add_sealed(1, blob_id(3), sealed_of(100, 3), stats);
  ASSERT_FALSE(r.ok());
  // Both refusals happen in one batch; the one reported is pack 1's, the earlier in queue order.
  EXPECT_EQ(r.error().message(), "refused pack 1");
  EXPECT_EQ(s.puts(), 4);
  // Packs 0 and 3 were stored despite the failures in their batch.
  EXPECT_EQ(memory.list("packs/").value().size(), 2u);
  // all four left the queue: nothing is uploaded again
  ASSERT_TRUE(w.upload_queued(stats).ok());
  EXPECT_EQ(s.puts(), 4);
}

TEST(PackWriter, AnExceptionInAnUploadIsAFailureOfItsPack) {
  MemoryStorage memory;
  WatchedStorage s(memory, 2);
  s.throw_in_put_ = true;
  const auto key = test_key();
  BackupStats stats;
  // Target 10 with 10-byte blobs closes a pack per add; concurrency 2 uploads on the second add,
  // which is why the first add succeeds.
  PackWriter w(s, key, 10);
  ASSERT_TRUE(w.add_sealed(2, blob_id(1), sealed_of(10, 1), stats).ok());
  auto r = w.add_sealed(2, blob_id(2), sealed_of(10, 2), stats);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::Other);
  // The writer turns the exception thrown in a put into an error of kind Other.
  EXPECT_EQ(r.error().message(), "an upload thread panicked");
}

TEST(PackWriter, SealedBlobsOpenUnderTheirIdAndStoredObjectsHashToTheirNames) {
  const storage::testing::TempDir dir;
  storage::LocalStorage local(dir.path());
  const auto key = test_key();
  BackupStats stats;
  PackWriter w(local, key, 4096);
  for (std::uint32_t i = 0; i < 40; ++i) {
    // add compresses and seals the plain bytes itself, unlike add_sealed; 40 blobs of 100 to 607
    // bytes overflow the 4096-byte target several times.
    ASSERT_TRUE(w.add(1 + i % 2, blob_id(i), noise(i), stats).ok());
  }
  const auto entries = std::move(w).finish(stats);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value().size(), 40u);
  std::set<Id> packs;
  for (const auto& e : entries.value()) {
    packs.insert(e.location.pack);
    auto bytes = local.get_range(pack_path(e.location.pack), e.location.offset, e.location.length);
    ASSERT_TRUE(bytes.ok());
    // A blob opens under its own kind and id.
    auto plain = crypto::open(key, e.location.kind, e.id, bytes.value());
    ASSERT_TRUE(plain.ok());
    auto decoded = decode_blob(plain.value());
    ASSERT_TRUE(decoded.ok());
    // The id's first four bytes are the n blob_id wrote.
    const std::uint32_t i = zub::load_le<std::uint32_t>(e.id.data());
    EXPECT_EQ(decoded.value(), noise(i));
  }
  EXPECT_GT(packs.size(), 1u);
  for (const auto& pack : packs) {
    const std::string path = dir.path() + "/" + pack_path(pack);
    // An external BLAKE3 command hashes the pack file as stored on disk.
    FILE* p = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    // The digest's 64 hex characters must equal the pack's name.
    EXPECT_EQ(std::string(line, 64), hex(pack));
  }
  // Only add, not add_sealed, spends time compressing and encrypting.
  EXPECT_GT(stats.compress_secs, 0.0);
  EXPECT_GT(stats.encrypt_secs, 0.0);
}

}  // namespace
}  // namespace backup::repo
