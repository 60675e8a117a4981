#include "pack/early_lzma.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "util/platform.h"

namespace pack {
namespace {

using zub::Bytes;

Bytes real_bytes() {
  Bytes data;
  for (const char* path : {"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/bin/ls", "/usr/include/string.h"}) {
    auto b = zub::platform::read_file(path);
    if (b.ok()) data.insert(data.end(), b->begin(), b->end());
  }
  return data;
}

// A block filled piece by piece while its encoder runs, as the builder does,
// then finished by a worker through the codecs: the same bytes as LZMA2 of
// the whole block.
TEST(EarlyLzma, AFilledBlockFinishesToItsWholeLzma2) {
  const Bytes all = real_bytes();
  ASSERT_GT(all.size(), 200'000u);  // several pieces of the encoder's
  EarlyLzma early(2, 2);
  EarlyCodecs codecs(default_codecs(), early);
  Bytes block;
  block.reserve(all.size());
  auto e = early.start(block.data());
  ASSERT_TRUE(e);
  for (std::size_t at = 0; at < all.size(); at += 7'919) {
    const std::size_t n = std::min<std::size_t>(7'919, all.size() - at);
    block.insert(block.end(), all.begin() + at, all.begin() + at + n);
    early.grew(e, block.size());
  }
  early.grew(e, block.size(), true);
  const auto out = codecs.compress(codec::kLzma2, block);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, *codec::compress(codec::kLzma2, all));
  // finished: the same bytes are now compressed whole, as any other block
  EXPECT_FALSE(early.finish(block));
  EXPECT_EQ(*codecs.compress(codec::kZstd, block), *codec::compress(codec::kZstd, all));
}

// Two blocks filling side by side on one encoding thread, in two spells with
// a pause between them in which the encoders catch up: each takes every byte
// declared final before its block is sealed (within the last piece), so that
// little is left for the worker that finishes it.
TEST(EarlyLzma, BlocksFillingSideBySideAreEncodedAsTheyGrow) {
  Bytes all;
  for (const Bytes one = real_bytes(); all.size() < 1'500'000 && !one.empty();)
    all.insert(all.end(), one.begin(), one.end());  // repeats encode quickly
  ASSERT_GT(all.size(), 1'000'000u);  // each spell several pieces long
  EarlyLzma early(1, 2);
  Bytes a, b;
  a.reserve(all.size());
  b.reserve(all.size());
  auto ea = early.start(a.data());
  auto eb = early.start(b.data());
  ASSERT_TRUE(ea && eb);
  const std::size_t piece = 256 << 10;  // growth below this asks for nothing
  const auto caught_up = [&] {
    for (int waited = 0; waited < 3000; ++waited) {
      if (early.encoded(ea) + piece >= a.size() && early.encoded(eb) + piece >= b.size()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  for (const std::size_t spell_end : {all.size() / 2, all.size()}) {
    for (std::size_t at = a.size(); at < spell_end; at += 40'009) {
      const std::size_t n = std::min<std::size_t>(40'009, spell_end - at);
      a.insert(a.end(), all.begin() + at, all.begin() + at + n);
      b.insert(b.end(), all.begin() + at, all.begin() + at + n);
      early.grew(ea, a.size());
      early.grew(eb, b.size());
    }
    EXPECT_TRUE(caught_up()) << "after " << spell_end << " bytes: " << early.encoded(ea) << " and "
                             << early.encoded(eb) << " encoded";
  }
  early.grew(ea, a.size(), true);
  early.grew(eb, b.size(), true);
  const auto want = *codec::compress(codec::kLzma2, all);
  EXPECT_EQ(*early.finish(a), want);
  EXPECT_EQ(*early.finish(b), want);
}

TEST(EarlyLzma, OnlyASealedBlockOfItsLengthIsFinished) {
  const Bytes all = real_bytes();
  EarlyLzma early(1, 1);
  Bytes block(all);
  auto e = early.start(block.data());
  ASSERT_TRUE(e);
  EXPECT_FALSE(early.start(all.data()));  // one encoder at most
  early.grew(e, block.size());
  EXPECT_FALSE(early.finish(block));  // not sealed: compressed whole
  EXPECT_FALSE(early.finish(block));  // and forgotten
  auto again = early.start(block.data());
  ASSERT_TRUE(again);
  early.grew(again, 1000, true);
  EXPECT_FALSE(early.finish(block));  // sealed at another length
}

TEST(EarlyLzma, CancelledAndStoppedEncodersAreForgotten) {
  const Bytes all = real_bytes();
  EarlyLzma early(2, 4);
  Bytes a(all), b(all);
  auto ea = early.start(a.data());
  auto eb = early.start(b.data());
  ASSERT_TRUE(ea && eb);
  early.grew(ea, a.size());
  early.grew(eb, b.size());
  early.drop(a.data());
  early.grew(ea, a.size(), true);  // a late word from the builder does no harm
  EXPECT_FALSE(early.finish(a));
  early.stop();
  early.grew(eb, b.size(), true);
  EXPECT_FALSE(early.finish(b));
  EXPECT_FALSE(early.start(b.data()));  // none after stop
}

}  // namespace
}  // namespace pack
