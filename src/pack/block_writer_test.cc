/*
 * Tests the block writer with hand-made finished blocks. The blocks are sent into a channel whose
 * sender is dropped before the writer runs, so the writer drains and returns. Each test takes one
 * window slot per block it sends, then checks that every slot is given back and that the window
 * ends aborted.
 */
#include "pack/block_writer.h"

#include <fcntl.h>

#include <thread>

#include <gtest/gtest.h>

#include "util/platform.h"
#include "walk/testing.h"

namespace pack {
namespace {

// A finished block of n stored bytes, all equal to fill, recorded as 2n raw bytes.
Done finished(std::uint32_t seq, std::uint8_t kind, std::uint8_t codec, std::size_t n, std::uint8_t fill) {
  Done d;
  d.seq = seq;
  d.kind = kind;
  d.codec = codec;
  d.raw = n * 2;
  d.stored = zub::Bytes(n, fill);
  return d;
}

struct Fixture {
  testing::TempDir dir;
  // Output goes to a file in a fresh temporary directory through the buffered writer. The tests
  // flush the writer before reading the file.
  BufferedWriter writer{zub::platform::File::open(dir / "out", O_RDWR | O_CREAT, 0644).value()};
};

TEST(BlockWriter, WritesInBlockOrder) {
  Fixture f;
  Window window(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window.acquire());
  Channel<Done> done(0, 1);
  done.send(finished(42, 3, 1, 30, 'c'));
  done.send(finished(40, 3, 0, 10, 'a'));
  done.send(finished(41, 0, 2, 20, 'b'));
  done.drop_sender();
  // Starting at offset 8 with first number 40: block 40 lies at 8 (10 bytes), 41 at 18 (20 bytes)
  // and 42 at 38 (30 bytes).
  auto r = block_writer(done, f.writer, window, 8, 40);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(f.writer.flush().ok());
  ASSERT_EQ(r->blocks.size(), 3u);
  EXPECT_EQ(r->blocks[0], (format::BlockInfo{20, 10, 8, 3, 0}));
  EXPECT_EQ(r->blocks[1], (format::BlockInfo{40, 20, 18, 0, 2}));
  EXPECT_EQ(r->blocks[2], (format::BlockInfo{60, 30, 38, 3, 1}));
  // Kind 3 holds blocks 40 and 42: 10 + 30 = 40 stored bytes, and codecs 0 and 1 give the mask
  // 0b11.
  EXPECT_EQ(r->stored_by_kind[3], 40u);
  EXPECT_EQ(r->codecs_by_kind[3], 0b11);
  EXPECT_EQ(r->codecs_by_kind[0], 0b100);
  EXPECT_EQ(window.in_use(), 0u);
  EXPECT_FALSE(window.acquire());  // aborted at the end
  const auto bytes = *zub::platform::read_file(f.dir / "out");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c'));
}

TEST(BlockWriter, FirstErrorAbortsAndDrains) {
  Fixture f;
  Window window(8);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(window.acquire());
  Channel<Done> done(0, 1);
  done.send(finished(0, 2, 1, 5, 'a'));
  done.send(finished(2, 2, 1, 5, 'c'));
  done.send(finished(3, 2, 1, 5, 'd'));
  Done bad;
  bad.seq = 1;
  // Block 1 fails, so only block 0, which comes before it in number order, reaches the file (5
  // bytes). Blocks 2 and 3 are discarded but still give back their slots.
  bad.stored = zub::Error::invalid_data("engine ran out of memory");
  done.send(std::move(bad));
  done.drop_sender();
  auto r = block_writer(done, f.writer, window, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "engine ran out of memory");
  EXPECT_EQ(window.in_use(), 0u);
  ASSERT_TRUE(f.writer.flush().ok());
  EXPECT_EQ(zub::platform::read_file(f.dir / "out")->size(), 5u);
}

TEST(BlockWriter, MissingBlockAndEmptyRun) {
  Fixture f;
  Window window(8);
  Channel<Done> done(0, 1);
  // Block 0 never arrives, so block 1 stays pending until the channel ends.
  done.send(finished(1, 0, 1, 5, 'a'));
  done.drop_sender();
  auto r = block_writer(done, f.writer, window, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a compression worker stopped unexpectedly");

  Window w2(2);
  Channel<Done> none(0, 1);
  none.drop_sender();
  // An empty run succeeds with no blocks and still aborts the window.
  auto empty = block_writer(none, f.writer, w2, 8, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->blocks.empty());
  EXPECT_FALSE(w2.acquire());
}

}  // namespace
}  // namespace pack
