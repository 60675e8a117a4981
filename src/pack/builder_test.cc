#include "pack/builder.h"

#include <gtest/gtest.h>

#include "pack/producer.h"
#include "util/blake3.h"
#include "walk/testing.h"

namespace pack {
namespace {

using zub::Bytes;

struct Rig {
  Channel<Job> jobs{100};
  Window window{100};
  Builder make(std::uint64_t limit) { return Builder({}, jobs, window, limit, 7); }
};

std::uint32_t add(Builder& b, const Bytes& data, std::uint8_t kind) {
  auto id = b.add_chunk(zub::blake3::hash(data), data.size(), data, KindRule{kind});
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : 0;
}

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

  auto huge = b.add_chunk({}, 0x1'0000'0000ull, {}, KindRule{0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "chunk too large");
}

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
  const std::vector<std::pair<Bytes, bool>> cases = {
      {{'M'}, false}, {{'M', 'Z'}, true}, {{0x7F, 'E', 'L'}, false}, {{0x7F, 'E', 'L', 'F'}, true},
      {{0xCF, 0xFA, 0xED, 0xFE}, true}, {{0xCA, 0xFE, 0xBA, 0xBE, 0}, true}, {{'#', '!', '/', 'b'}, false},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(looks_executable(bytes), want);
}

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
  base["a"].digest[0] ^= 1;
  o.quiet = true;
  Rig rig2;
  ::testing::internal::CaptureStderr();
  auto second = produce(inputs, o, base, rig2.make(1 << 20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->stats.unchanged_files, 1u);
  EXPECT_EQ(second->stats.unchanged_bytes, 11u);
  EXPECT_EQ(second->stats.files, 2u);
  // the reused file stands before the batched one that came earlier
  EXPECT_EQ(second->entries[0].name, "b");
  EXPECT_EQ(second->entries[1].name, "a");
  EXPECT_EQ(second->entries[1].digest, first->entries[0].digest);

  Rig rig3;
  ::testing::internal::CaptureStderr();
  auto none = produce({}, Options::make(kFast, 1), {}, rig3.make(1 << 20));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->entries.empty());
}

TEST(Producer, ParallelMapKeepsItemOrder) {
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) items[i] = i;
  for (std::size_t threads : {0, 1, 3, 200}) {
    const auto out = parallel_map<int, int>(items, threads, [](const int& x) { return x * x; });
    ASSERT_EQ(out.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], i * i);
  }
}

}  // namespace
}  // namespace pack
