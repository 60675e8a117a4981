#include "feed/block_feed.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "util/blake3.h"

namespace pack {
namespace {

// An in-memory archive: blocks of bytes and chunks cut from them.
struct Fake {
  format::Index index;
  std::vector<zub::Bytes> blocks;
  std::atomic<int> reads{0};
  std::optional<std::uint64_t> failing;
  // blocks made on demand (zeros of the recorded raw length), and the most
  // decoded bytes alive at once as the fake sees them
  bool zeros = false;
  std::atomic<std::uint64_t> made{0}, consumed{0}, most_alive{0};

  std::uint32_t add_block(zub::Bytes b) {
    format::BlockInfo info;
    info.raw = b.size();
    index.blocks.push_back(info);
    blocks.push_back(std::move(b));
    return static_cast<std::uint32_t>(blocks.size() - 1);
  }
  // A chunk whose digest is that of `original` (the bytes before its recipe).
  std::uint32_t add_chunk(std::uint32_t block, std::uint32_t offset, std::uint32_t length, zub::ByteView original,
                          std::uint8_t recipe = 0, std::uint32_t base = 0) {
    format::ChunkRef c;
    c.block = block, c.offset = offset, c.length = length, c.recipe = recipe, c.base = base;
    c.digest = zub::blake3::hash(original);
    index.chunks.push_back(c);
    return static_cast<std::uint32_t>(index.chunks.size() - 1);
  }
  FeedSource source(std::uint16_t version = 7) {
    return {&index, version, [this](std::uint64_t b) -> zub::Result<zub::Bytes> {
              ++reads;
              if (failing && *failing == b) return zub::Error::invalid_data("block decoded to the wrong size");
              if (!zeros) return blocks[b];
              const std::uint64_t raw = index.blocks[b].raw;
              const std::uint64_t alive = (made += raw) - consumed.load();
              std::uint64_t seen = most_alive.load();
              while (alive > seen && !most_alive.compare_exchange_weak(seen, alive)) {
              }
              return zub::Bytes(raw, 0);
            }};
  }
};

zub::Bytes text(const char* s) { return zub::Bytes(s, s + std::strlen(s)); }

format::FileEntry file(std::vector<std::uint32_t> chunks) {
  format::FileEntry e;
  e.kind = format::kRegular;
  e.chunks = std::move(chunks);
  return e;
}

// Reads every chunk of the entries in order through the feed.
zub::Result<std::vector<zub::Bytes>> read_all(Fake& f, const std::vector<format::FileEntry>& files, std::size_t threads,
                                              std::uint16_t version = 7) {
  std::vector<const format::FileEntry*> entries;
  for (const auto& e : files) entries.push_back(&e);
  std::vector<zub::Bytes> out;
  const FeedSource src = f.source(version);
  ZUB_TRY(with_feed(src, entries, threads, [&](BlockFeed& feed) -> zub::Result<void> {
    for (const auto* e : entries)
      for (const auto id : e->chunks) {
        const ChunkBytes c = ZUB_TRY(chunk(src, feed, id));
        out.emplace_back(c.bytes().begin(), c.bytes().end());
      }
    return zub::ok();
  }));
  return out;
}

TEST(BlockFeed, ServesChunksInOrderAcrossBlocksAndThreads) {
  for (const std::size_t threads : {1u, 3u, 8u}) {
    Fake f;
    std::vector<format::FileEntry> files;
    std::vector<zub::Bytes> want;
    for (int b = 0; b < 12; ++b) {
      const zub::Bytes bytes = text(("block number " + std::to_string(b) + " holds this").c_str());
      const auto id = f.add_block(bytes);
      const auto c0 = f.add_chunk(id, 0, 5, zub::ByteView(bytes).first(5));
      const auto c1 = f.add_chunk(id, 5, static_cast<std::uint32_t>(bytes.size() - 5), zub::ByteView(bytes).subspan(5));
      files.push_back(file({c1, c0}));
      want.emplace_back(bytes.begin() + 5, bytes.end());
      want.emplace_back(bytes.begin(), bytes.begin() + 5);
    }
    files.push_back(file({0, 1}));  // block 0 again, after all others
    want.push_back(want[1]);
    want.push_back(want[0]);
    EXPECT_EQ(read_all(f, files, threads).value(), want) << threads;
  }
}

TEST(BlockFeed, RebuildsLayoutsAndDeltas) {
  Fake f;
  // layout 1: planes (0x3F, 0x40) and (0x80, 0x00) give 0x9F80 and 0x2000
  const zub::Bytes planes = {0x3F, 0x40, 0x80, 0x00};
  const zub::Bytes bf16 = {0x80, 0x9F, 0x00, 0x20};
  // layout 3: four planes of two elements
  const zub::Bytes f32 = {1, 2, 3, 4, 5, 6, 7, 8};
  const zub::Bytes f32_planes = {1, 5, 2, 6, 3, 7, 4, 8};
  // a delta of f32 against an 8-byte base, stored in layout 3 too
  const zub::Bytes base = {9, 9, 9, 9, 0, 0, 0, 0};
  zub::Bytes xored(8);
  for (int i = 0; i < 8; ++i) xored[i] = f32[i] ^ base[i];
  zub::Bytes xored_planes = {xored[0], xored[4], xored[1], xored[5], xored[2], xored[6], xored[3], xored[7]};

  zub::Bytes block = planes;
  block.insert(block.end(), f32_planes.begin(), f32_planes.end());
  block.insert(block.end(), base.begin(), base.end());
  block.insert(block.end(), xored_planes.begin(), xored_planes.end());
  const auto b = f.add_block(block);
  const auto c_bf16 = f.add_chunk(b, 0, 4, bf16, 1);
  const auto c_f32 = f.add_chunk(b, 4, 8, f32, 3);
  const auto c_base = f.add_chunk(b, 12, 8, base);
  const auto c_delta = f.add_chunk(b, 20, 8, f32, 3 | format::kRecipeDelta, c_base);
  const auto got = read_all(f, {file({c_bf16, c_f32, c_delta})}, 2).value();
  EXPECT_EQ(got, (std::vector<zub::Bytes>{bf16, f32, f32}));
}

TEST(BlockFeed, Failures) {
  {
    Fake f;
    const zub::Bytes bytes = text("0123456789");
    const auto b = f.add_block(bytes);
    const auto c = f.add_chunk(b, 0, 10, text("other bytes"));
    const auto r = read_all(f, {file({c})}, 1);
    EXPECT_EQ(r.error().message(), "chunk checksum mismatch");
    // version 4 compares 16 bytes; an all-zero digest (versions 1, 2) passes
    f.index.chunks[c].digest = zub::blake3::hash(bytes);
    std::fill(f.index.chunks[c].digest.begin() + 16, f.index.chunks[c].digest.end(), 0xEE);
    EXPECT_TRUE(read_all(f, {file({c})}, 1, 4).ok());
    EXPECT_FALSE(read_all(f, {file({c})}, 1, 5).ok());
    f.index.chunks[c].digest = {};
    EXPECT_TRUE(read_all(f, {file({c})}, 1, 2).ok());
  }
  {
    Fake f;
    const zub::Bytes bytes = text("abcdef");
    const auto b0 = f.add_block(bytes);
    const auto b1 = f.add_block(bytes);
    const auto c0 = f.add_chunk(b0, 0, 6, bytes);
    const auto c1 = f.add_chunk(b1, 0, 6, bytes);
    f.failing = 1;
    std::vector<zub::Bytes> served;
    const format::FileEntry e = file({c0, c1});
    const format::FileEntry* entries[] = {&e};
    const FeedSource src = f.source();
    const auto r = with_feed(src, entries, 4, [&](BlockFeed& feed) -> zub::Result<void> {
      for (const auto id : e.chunks) {
        const auto c = ZUB_TRY(chunk(src, feed, id));
        served.emplace_back(c.bytes().begin(), c.bytes().end());
      }
      return zub::ok();
    });
    EXPECT_EQ(r.error().message(), "block decoded to the wrong size");
    EXPECT_EQ(served.size(), 1u);  // the failure surfaced at its block's turn
    const auto bad_layout = f.add_chunk(b0, 0, 5, bytes, 3);
    f.failing.reset();
    EXPECT_EQ(read_all(f, {file({bad_layout})}, 1).error().message(), "misaligned weight chunk");
  }
  {
    Fake f;
    const zub::Bytes bytes = text("abcdef");
    const auto b = f.add_block(bytes);
    const auto c0 = f.add_chunk(b, 0, 3, zub::ByteView(bytes).first(3));
    const auto c1 = f.add_chunk(b, 3, 3, zub::ByteView(bytes).subspan(3));
    const format::FileEntry e = file({c0, c1});
    const format::FileEntry* entries[] = {&e};
    const FeedSource src = f.source();
    const auto r = with_feed(src, entries, 2, [&](BlockFeed& feed) -> zub::Result<void> {
      ZUB_TRY(chunk(src, feed, c1));
      return zub::ok();
    });
    EXPECT_EQ(r.error().message(), "internal error: chunk read order mismatch");
  }
}

// A block that does not decode fails its reads only, every one of them, also
// when it comes back later in the plan; the feed goes on with the other blocks.
TEST(BlockFeed, ADamagedBlockFailsItsReadsAndTheFeedGoesOn) {
  for (const std::size_t threads : {1u, 4u}) {
    Fake f;
    std::vector<std::uint32_t> ids;
    for (int b = 0; b < 3; ++b) {
      const zub::Bytes bytes = text(("block " + std::to_string(b)).c_str());
      const auto id = f.add_block(bytes);
      ids.push_back(f.add_chunk(id, 0, static_cast<std::uint32_t>(bytes.size()), bytes));
    }
    f.failing = 1;
    const std::vector<format::FileEntry> files = {file({ids[0]}), file({ids[1], ids[1]}), file({ids[2]}),
                                                  file({ids[1]}), file({ids[0]})};
    std::vector<const format::FileEntry*> entries;
    for (const auto& e : files) entries.push_back(&e);
    const FeedSource src = f.source();
    std::vector<std::string> seen;
    const auto r = with_feed(src, entries, threads, [&](BlockFeed& feed) -> zub::Result<void> {
      for (const auto* e : entries)
        for (const auto id : e->chunks) {
          const auto c = chunk(src, feed, id);
          seen.push_back(c.ok() ? std::string(c.value().bytes().begin(), c.value().bytes().end())
                                : c.error().display());
        }
      EXPECT_FALSE(feed.broken());
      return zub::ok();
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string bad = "block 1: block decoded to the wrong size";
    EXPECT_EQ(seen, (std::vector<std::string>{"block 0", bad, bad, "block 2", bad, "block 0"})) << threads;
  }
}

// Reads asked for out of order break the feed for good: every later call fails
// with that fault, never with a chunk of the wrong file.
TEST(BlockFeed, AFaultOfTheFeedEndsTheJob) {
  Fake f;
  const zub::Bytes bytes = text("abcdef");
  const auto b = f.add_block(bytes);
  const auto c0 = f.add_chunk(b, 0, 3, zub::ByteView(bytes).first(3));
  const auto c1 = f.add_chunk(b, 3, 3, zub::ByteView(bytes).subspan(3));
  const format::FileEntry e = file({c0, c1});
  const format::FileEntry* entries[] = {&e};
  const FeedSource src = f.source();
  ASSERT_TRUE(with_feed(src, entries, 2, [&](BlockFeed& feed) -> zub::Result<void> {
                EXPECT_FALSE(chunk(src, feed, c1).ok());
                EXPECT_TRUE(feed.broken());
                const auto again = chunk(src, feed, c0);
                EXPECT_EQ(again.error().display(), "internal error: chunk read order mismatch");
                return zub::ok();
              }).ok());
}

// Decoded blocks count against the budget while they are decoded, queued and
// held: 48 MiB blocks under the 128 MiB budget of four threads are at most
// two at a time (one more as the fake counts, which sees a drop only after
// the next chunk came), where the window alone would allow six.
TEST(BlockFeed, DecodedBlocksStayWithinTheBudget) {
  Fake f;
  f.zeros = true;
  constexpr std::uint64_t kBlock = 48u << 20;
  std::vector<format::FileEntry> files;
  for (int b = 0; b < 8; ++b) {
    format::BlockInfo info;
    info.raw = kBlock;
    f.index.blocks.push_back(info);
    format::ChunkRef c;
    c.block = static_cast<std::uint32_t>(b), c.length = static_cast<std::uint32_t>(kBlock);
    f.index.chunks.push_back(c);  // no digest: a version 2 archive
    files.push_back(file({static_cast<std::uint32_t>(b)}));
  }
  std::vector<const format::FileEntry*> entries;
  for (const auto& e : files) entries.push_back(&e);
  const FeedSource src = f.source(2);
  ASSERT_TRUE(with_feed(src, entries, 4, [&](BlockFeed& feed) -> zub::Result<void> {
                for (const auto* e : entries) {
                  const auto c = ZUB_TRY(chunk(src, feed, e->chunks[0]));
                  EXPECT_EQ(c.bytes().size(), kBlock);
                  // the block before this one has been dropped by now
                  if (e != entries[0]) f.consumed += kBlock;
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // readers run ahead
                }
                return zub::ok();
              }).ok());
  EXPECT_LE(f.most_alive.load(), 3 * kBlock);
  EXPECT_EQ(f.reads.load(), 8);
}

// Plain chunks are checked on the reader threads: the consumer finds the
// verdict of every read already there, a damaged chunk fails alone (each of
// its reads, with the same error) and the chunks after it are served.
TEST(BlockFeed, ReadersCheckPlainChunksAndADamagedOneFailsAlone) {
  for (const std::size_t threads : {1u, 2u, 8u}) {
    Fake f;
    const zub::Bytes a = text("first block, shared chunk here");
    const zub::Bytes b = text("second block");
    const auto ba = f.add_block(a), bb = f.add_block(b);
    const auto c0 = f.add_chunk(ba, 0, 12, zub::ByteView(a).first(12));
    const auto shared = f.add_chunk(ba, 12, 18, text("not what is stored"));  // damaged
    const auto c2 = f.add_chunk(bb, 0, 12, b);
    const auto layout = f.add_chunk(bb, 0, 4, zub::Bytes{'s', 'c', 'e', 'o'}, 2);  // rebuilt on the consumer
    const std::vector<format::FileEntry> files = {file({c0, shared}), file({shared}), file({c2, layout}),
                                                  file({c0})};
    std::vector<const format::FileEntry*> entries;
    for (const auto& e : files) entries.push_back(&e);
    const FeedSource src = f.source();
    std::vector<std::string> seen;
    std::vector<std::optional<bool>> verdicts;
    ASSERT_TRUE(with_feed(src, entries, threads, [&](BlockFeed& feed) -> zub::Result<void> {
                  for (const auto* e : entries)
                    for (const auto id : e->chunks) {
                      const auto c = chunk(src, feed, id);
                      verdicts.push_back(feed.checked(id));
                      seen.push_back(c.ok() ? std::string(c.value().bytes().begin(), c.value().bytes().end())
                                            : c.error().display());
                    }
                  EXPECT_FALSE(feed.broken());
                  return zub::ok();
                }).ok());
    const std::string bad = "block 0: chunk checksum mismatch";
    EXPECT_EQ(seen, (std::vector<std::string>{"first block,", bad, bad, "second block", "sceo", "first block,"}))
        << threads;
    EXPECT_EQ(verdicts, (std::vector<std::optional<bool>>{true, false, false, true, std::nullopt, true})) << threads;
  }
}

// A verdict belongs to the chunk its read was planned for: a consumer that
// asks for another chunk over the same range gets that chunk's own check.
TEST(BlockFeed, AVerdictServesOnlyTheChunkItWasPlannedFor) {
  Fake f;
  const zub::Bytes bytes = text("abcdef");
  const auto b = f.add_block(bytes);
  const auto good = f.add_chunk(b, 0, 6, bytes);
  const auto other = f.add_chunk(b, 0, 6, text("ghijkl"));
  const format::FileEntry e = file({good});
  const format::FileEntry* entries[] = {&e};
  const FeedSource src = f.source();
  ASSERT_TRUE(with_feed(src, entries, 2, [&](BlockFeed& feed) -> zub::Result<void> {
                const auto c = chunk(src, feed, other);
                EXPECT_EQ(c.error().display(), "block 0: chunk checksum mismatch");
                EXPECT_FALSE(feed.checked(other));
                EXPECT_EQ(feed.checked(good), std::optional<bool>(true));
                return zub::ok();
              }).ok());
}

TEST(BlockFeed, EachFetchServesTheReadsUntilTheBlockIsFetchedAgain) {
  // block 0, block 1, block 0 held, block 2, block 0 fetched again
  BlockPlan plan;
  plan.steps = {{{}, 0, 0, true}, {{}, 1, 2, true}, {{}, 0, 3, false}, {{0}, 2, 4, true}, {{}, 0, 5, true}};
  plan.fetch_order = {0, 1, 2, 0};
  EXPECT_EQ(served_reads(plan, 7), (std::vector<std::vector<std::size_t>>{{0, 1, 3}, {2}, {4}, {5, 6}}));
  EXPECT_TRUE(served_reads(BlockPlan{}, 0).empty());
}

// A block decoded twice is checked at each fetch, over the bytes of that
// fetch: the first decode is damaged, the second sound.
TEST(BlockFeed, ABlockFetchedTwiceIsCheckedAtEachFetch) {
  constexpr std::uint32_t kBig = (128u << 20) + 4096;  // too big to hold between its uses
  Fake f;
  const auto whole = f.add_block({});
  f.index.blocks[whole].raw = kBig;  // made by the source below
  const auto small = f.add_block(text("small"));
  const auto big = f.add_chunk(whole, 0, kBig, zub::Bytes(kBig, 0));
  const auto c1 = f.add_chunk(small, 0, 5, text("small"));
  std::atomic<int> fetches{0};
  const FeedSource src{&f.index, 7, [&](std::uint64_t b) -> zub::Result<zub::Bytes> {
                         if (b == small) return text("small");
                         zub::Bytes z(kBig, 0);
                         if (fetches++ == 0) z[kBig / 2] = 1;
                         return z;
                       }};
  const std::vector<format::FileEntry> files = {file({big}), file({c1}), file({big})};
  std::vector<const format::FileEntry*> entries;
  for (const auto& e : files) entries.push_back(&e);
  std::vector<bool> ok;
  ASSERT_TRUE(with_feed(src, entries, 2, [&](BlockFeed& feed) -> zub::Result<void> {
                for (const auto* e : entries) {
                  const auto c = chunk(src, feed, e->chunks[0]);
                  ok.push_back(c.ok());
                  if (!c.ok()) {
                    EXPECT_EQ(c.error().display(), "block 0: chunk checksum mismatch");
                  }
                  EXPECT_TRUE(feed.checked(e->chunks[0]).has_value());
                }
                return zub::ok();
              }).ok());
  EXPECT_EQ(ok, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(fetches.load(), 2);
}

TEST(BlockFeed, NoRegularFileReadsNoBlock) {
  Fake f;
  f.add_block(text("x"));
  format::FileEntry folder;
  folder.kind = format::kFolder;
  const format::FileEntry* entries[] = {&folder};
  bool ran = false;
  ASSERT_TRUE(with_feed(f.source(), entries, 4, [&](BlockFeed&) -> zub::Result<void> {
                ran = true;
                return zub::ok();
              }).ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(f.reads.load(), 0);
}

TEST(BlockFeed, BudgetFollowsThreads) {
  EXPECT_EQ(feed_budget(1), 128u << 20);
  EXPECT_EQ(feed_budget(8), 256u << 20);
  EXPECT_EQ(feed_budget(16), 512u << 20);
}

}  // namespace
}  // namespace pack
