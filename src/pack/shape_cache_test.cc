/*
 * Tests the claim, publish, abandon and drop_bytes protocol of the cache. In the first test, a
 * second claimer blocks until the first publishes, then receives the shape and bytes; a claim
 * after drop_bytes gets the shape alone, and a new length makes a new key. In the second, a claim
 * after abandon returns false with an empty shape, so that file must prepare the content itself.
 */
#include "pack/shape_cache.h"

#include <future>

#include <gtest/gtest.h>

#include "util/blake3.h"

namespace pack {
namespace {

using zub::Bytes;

ShapeCache::Key key_of(const Bytes& b) { return {zub::blake3::hash(b), b.size()}; }

TEST(ShapeCache, LaterFilesWaitForTheFirstAndGetItsShape) {
  ShapeCache cache;
  const Bytes content(100, 'a');
  Shaped found;
  ASSERT_TRUE(cache.claim(key_of(content), found));
  auto second = std::async(std::launch::async, [&] {
    Shaped s;
    const bool first = cache.claim(key_of(content), s);
    return std::make_pair(first, s);
  });
  // A timeout after 50 ms shows that the second claim is blocked on the condition variable until
  // publish.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still waiting
  auto shape = std::make_shared<Shape>();
  shape->stored = 7;
  cache.publish(key_of(content), {shape, std::make_shared<const Bytes>(7, 'x')});
  const auto [first, got] = second.get();
  EXPECT_FALSE(first);
  ASSERT_TRUE(got.shape && got.bytes);
  EXPECT_EQ(got.shape->stored, 7u);
  EXPECT_EQ(*got.bytes, Bytes(7, 'x'));

  // once the first file is placed, later ones get the shape alone
  cache.drop_bytes(key_of(content));
  Shaped later;
  EXPECT_FALSE(cache.claim(key_of(content), later));
  EXPECT_EQ(later.shape, shape);
  EXPECT_FALSE(later.bytes);
  // The waiter holds its own shared_ptr, so drop_bytes releases only the cache's reference.
  EXPECT_TRUE(got.bytes);  // what a waiting file holds stays valid

  // another length is another content
  Shaped other;
  // Key equality also compares the length, so the same digest with length 99 is a new entry and
  // this caller is first.
  EXPECT_TRUE(cache.claim({zub::blake3::hash(content), 99}, other));
}

TEST(ShapeCache, AnAbandonedContentIsPreparedByEachFile) {
  ShapeCache cache;
  const Bytes content(10, 'b');
  Shaped found;
  ASSERT_TRUE(cache.claim(key_of(content), found));
  cache.abandon(key_of(content));
  EXPECT_FALSE(cache.claim(key_of(content), found));
  EXPECT_FALSE(found.shape);
}

}  // namespace
}  // namespace pack
