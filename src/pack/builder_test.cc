/*
 * Tests the pack builder and producer. Builder tests give a Builder a job channel and a window,
 * add chunks, then read sealed blocks back off the channel to check their numbers, kinds and
 * bytes. Producer tests run produce over temporary files and check its stderr progress lines, its
 * stats and the order of its entries, including reuse of entries from a base and deduplication
 * across threads. Two smaller tests cover the executable-header check and parallel_map's output
 * order.
 */
#include "pack/builder.h"

#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "pack/producer.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace pack {
namespace {

using zub::Bytes;

// Each Builder made here sends sealed blocks into this rig's channel, so a test can receive them
// from rig.jobs. The trailing 7 is the number of the first sealed block: DedupAndBlockLimit sees
// blocks 7 and then 8.
struct Rig {
  Channel<Job> jobs{100};
  Window window{100};
  Builder make(std::uint64_t limit) { return Builder({}, jobs, window, limit, 7); }
};

// Returns the chunk id, or 0 after recording a failure. Since 0 is also a real id, the EXPECT
// inside is what catches an error.
std::uint32_t add(Builder& b, const Bytes& data, std::uint8_t kind) {
  auto id = b.add_chunk(zub::blake3::hash(data), data.size(), data, KindRule{kind});
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : 0;
}

// Trace with limit 10: x (6 bytes) becomes chunk 0, and adding it again only adds 6 duplicate
// bytes. y would make 12 > 10, so x's block is sealed first and y opens a new block at offset 0.
TEST(Builder, DedupAndBlockLimit) {
  Rig rig;
  Builder b = rig.make(10);
  const Bytes x(6, 'x'), y(6, 'y'), big(25, 'z');
  EXPECT_EQ(add(b, x, 0), 0u);
  EXPECT_EQ(add(b, x, 0), 0u);
  EXPECT_EQ(b.stats.duplicate_bytes, 6u);
  EXPECT_EQ(b.chunks[0].block, kUnsealed);
  EXPECT_EQ(add(b, y, 0), 1u);  // would pass the limit: block 7 sealed first
  EXPECT_EQ(b.chunks[0].block, 7u);
  EXPECT_EQ(b.chunks[1].block, kUnsealed);
  EXPECT_EQ(b.chunks[1].offset, 0u);
  auto job = rig.jobs.recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->seq, 7u);
  EXPECT_EQ(job->data, x);
  EXPECT_EQ(add(b, big, 4), 2u);  // a lone chunk above the limit makes its own block
  ASSERT_TRUE(b.seal(4).ok());
  ASSERT_TRUE(b.seal(4).ok());  // nothing open: nothing sent
  job = rig.jobs.recv();
  EXPECT_EQ(job->seq, 8u);
  EXPECT_EQ(job->kind, 4);
  EXPECT_EQ(job->data.size(), 25u);
  EXPECT_EQ(b.stats.raw_by_kind[0], 6u);
  EXPECT_EQ(b.stats.raw_by_kind[4], 25u);

  // A size of one past the largest 32-bit value is refused before any data is looked at, so an
  // empty hash and empty data are enough here.
  auto huge = b.add_chunk({}, 0x1'0000'0000ull, {}, KindRule{0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "chunk too large");
}

// Each failure gets its own rig, so the aborted window doesn't also cause the second failure.
TEST(Builder, SealFailsWhenTheRunHasStopped) {
  Rig rig;
  Builder b = rig.make(100);
  add(b, Bytes(5, 1), 0);
  rig.window.abort();
  auto r = b.seal(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "packing stopped");

  Rig rig2;
  Builder c = rig2.make(100);
  add(c, Bytes(5, 1), 2);
  rig2.jobs.drop_receiver();
  auto r2 = c.seal(2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "compression workers stopped");
}

TEST(Builder, ExecutableHeaders) {
  // A one-byte-short prefix of a match gives false, and bytes after a full match don't change a
  // true verdict.
  const std::vector<std::pair<Bytes, bool>> cases = {
      {{'M'}, false}, {{'M', 'Z'}, true}, {{0x7F, 'E', 'L'}, false}, {{0x7F, 'E', 'L', 'F'}, true},
      {{0xCF, 0xFA, 0xED, 0xFE}, true}, {{0xCA, 0xFE, 0xBA, 0xBE, 0}, true}, {{'#', '!', '/', 'b'}, false},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(looks_executable(bytes), want);
}

// Collecting one path yields a single entry, which is renamed to the bare name so entries compare
// by name alone.
InputFile regular(const std::string& dir, const std::string& name) {
  auto files = collect(dir + "/" + name);
  EXPECT_TRUE(files.ok());
  InputFile f = files->front();
  f.name = name;
  return f;
}

TEST(Producer, ProgressLinesAndReuse) {
  testing::TempDir t;
  testing::write_file(t / "a", "first file");
  testing::write_file(t / "b", "second file");
  Options o = Options::make(kFast, 2);
  std::vector<InputFile> inputs = {regular(t.path(), "a"), regular(t.path(), "b")};
  InputFile folder;
  folder.name = "d";
  folder.kind = 1;
  inputs.push_back(folder);

  Rig rig;
  ::testing::internal::CaptureStderr();
  // Progress counts all three inputs, the folder included, but a line is printed only for each
  // file read.
  auto first = produce(inputs, o, {}, rig.make(1 << 20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\r  reading file 1/3\r  reading file 2/3\n");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->entries.size(), 3u);
  EXPECT_EQ(first->stats.files, 2u);
  EXPECT_EQ(first->stats.folders, 1u);

  // b is unchanged in the base and reused; a changed content with the same size
  // and time is packed again
  std::map<std::string, format::FileEntry> base;
  for (const auto& e : first->entries) base[e.name] = e;
  // Flipping one digest bit makes the base entry for a disagree with a's content even though its
  // size and time match, so a is packed again.
  base["a"].digest[0] ^= 1;
  o.quiet = true;
  Rig rig2;
  ::testing::internal::CaptureStderr();
  auto second = produce(inputs, o, base, rig2.make(1 << 20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->stats.unchanged_files, 1u);
  // 11 is the length of "second file", the content of the reused b.
  EXPECT_EQ(second->stats.unchanged_bytes, 11u);
  EXPECT_EQ(second->stats.files, 2u);
  // the reused file stands before the batched one that came earlier
  EXPECT_EQ(second->entries[0].name, "b");
  EXPECT_EQ(second->entries[1].name, "a");
  // a's content never changed, so packing it again gives the first run's digest.
  EXPECT_EQ(second->entries[1].digest, first->entries[0].digest);

  Rig rig3;
  ::testing::internal::CaptureStderr();
  // With no inputs nothing is printed at all, not even the closing newline.
  auto none = produce({}, Options::make(kFast, 1), {}, rig3.make(1 << 20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->entries.empty());
}

// Many copies of a transformed file and of a file of many chunks, among
// other files, on several threads: every copy gets the entry of the first,
// its chunks counted as duplicates and stored once.
TEST(Producer, CopiesInOneRunShareTheFirstCopysChunks) {
  testing::TempDir t;
  const std::string gz = t / "license.gz";
  if (std::system(("gzip -9 -n -c /usr/share/common-licenses/GPL-3 > '" + gz + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no gzip or no GPL-3 text";
  const Bytes gz_bytes = *zub::platform::read_file(gz);
  Bytes big(700'000);
  std::uint32_t x = 12345;
  // A fixed linear congruential sequence masked to six bits: the same bytes on every run and every
  // thread count.
  for (auto& b : big) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24) & 0x3F;
  std::vector<InputFile> inputs;
  // Inputs go g, b, u for each i, so entries 0 and 1 are the first gzip and big copies, and i + k
  // with k < 2 reaches the later copies.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    testing::write_bytes(t / ("g" + n), gz_bytes);
    testing::write_bytes(t / ("b" + n), big);
    testing::write_file(t / ("u" + n), "unique " + n);
    for (const std::string& name : {"g" + n, "b" + n, "u" + n}) inputs.push_back(regular(t.path(), name));
  }
  // A single thread and four threads must give the same sharing.
  for (const std::size_t threads : {1, 4}) {
    Options o = Options::make(kBalanced, threads);
    o.transforms = true;
    o.quiet = true;
    Channel<Job> jobs(100);
    Window window(100);
    ::testing::internal::CaptureStderr();
    auto r = produce(inputs, o, {}, Builder({}, jobs, window, 1 << 24, 0));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->entries.size(), inputs.size());
    const format::FileEntry& g0 = r->entries[0];
    const format::FileEntry& b0 = r->entries[1];
    EXPECT_EQ(g0.transform, 1);  // the gzip stream is rebuilt
    EXPECT_GT(b0.chunks.size(), 3u);
    std::uint64_t expected_dup = 0;
    for (std::size_t i = 3; i < inputs.size(); i += 3) {
      for (std::size_t k = 0; k < 2; ++k) {
        const format::FileEntry& e = r->entries[i + k];
        const format::FileEntry& first = k == 0 ? g0 : b0;
        EXPECT_EQ(e.chunks, first.chunks) << e.name;
        EXPECT_EQ(e.transform, first.transform) << e.name;
        EXPECT_EQ(e.stored, first.stored) << e.name;
        EXPECT_EQ(e.digest, first.digest) << e.name;
        // Each of the 11 later copies adds its whole stored size as duplicate bytes.
        expected_dup += first.stored;
      }
    }
    EXPECT_EQ(r->stats.duplicate_bytes, expected_dup);
    EXPECT_EQ(r->stats.brindlet_files, 12u);
    // the content went into the blocks once
    jobs.drop_sender();
    std::uint64_t sent = 0;
    while (auto job = jobs.recv()) sent += job->data.size();
    // Names 0 to 9 give 8-byte strings and 10 and 11 give 9-byte strings: 12 × 8 bytes plus one
    // extra byte each for the two-digit names.
    EXPECT_EQ(sent, g0.stored + b0.stored + 12 * 8 + 2);  // "unique 0".."unique 11"
  }
}

// The last blocks are numbered in kind order whatever order they leave in,
// and a window of two slots, released in number order as the block writer
// does, never leaves the builder waiting.
TEST(Builder, SealAllNumbersInKindOrderWithinASmallWindow) {
  // A one-job channel and a two-slot window make seal_all wait on the writer thread for most of
  // its five blocks.
  Channel<Job> jobs(1);
  Window window(2);
  Builder b({}, jobs, window, 1 << 20, 0);
  const std::uint64_t sizes[kKinds] = {1000, 3000, 200, 50000, 2000};
  for (std::uint8_t k = 0; k < kKinds; ++k) add(b, Bytes(sizes[k], static_cast<std::uint8_t>('a' + k)), k);
  std::vector<Job> got;
  std::thread writer([&] {
    std::map<std::uint32_t, Job> pending;
    std::uint32_t next = 0;
    while (auto job = jobs.recv()) {
      pending.emplace(job->seq, std::move(*job));
      // Slots are released only for the next number in order; a block that arrives early waits in
      // pending.
      for (auto it = pending.find(next); it != pending.end(); it = pending.find(++next)) {
        got.push_back(std::move(it->second));
        pending.erase(it);
        window.release();
      }
    }
  });
  ASSERT_TRUE(b.seal_all().ok());
  jobs.drop_sender();
  writer.join();
  ASSERT_EQ(got.size(), 5u);
  for (std::uint8_t k = 0; k < kKinds; ++k) {
    // Kind k's block must get number k, and chunk k must point at it.
    EXPECT_EQ(got[k].seq, k);
    EXPECT_EQ(got[k].kind, k);
    EXPECT_EQ(got[k].data.size(), sizes[k]);
    EXPECT_EQ(b.chunks[k].block, k);
  }
}

TEST(Producer, ParallelMapKeepsItemOrder) {
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) items[i] = i;
  // 0 threads and 200 threads (more threads than items) must still give results in item order.
  for (std::size_t threads : {0, 1, 3, 200}) {
    const auto out = parallel_map<int, int>(items, threads, [](const int& x) { return x * x; });
    ASSERT_EQ(out.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], i * i);
  }
}

}  // namespace
}  // namespace pack
