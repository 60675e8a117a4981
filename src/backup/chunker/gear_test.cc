/*
 * Tests the gear table three ways: two values pinned for one fixed master key, the whole table
 * against the b3sum tool's keyed output, and different tables for two random subkeys.
 */
#include "backup/chunker/gear.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/crypto/format_constants.h"
#include "backup/crypto/keys.h"
#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"

namespace backup::chunker {
namespace {

// Master key bytes 0, 1, …, 31, so the pinned values are reproducible.
crypto::Key32 fixed_master() {
  crypto::Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Pinned for the master key 00 01 .. 1f; may never change.
TEST(Gear, GoldenFirstAndLastValues) {
  const Gear g = Gear::make(crypto::Keys::derive(fixed_master()).chunker);
  EXPECT_EQ(g.table[0], 0x27ef79b217b9c8c3u);
  EXPECT_EQ(g.table[255], 0xf2086ddb4b6ec57au);
}

TEST(Gear, WholeTableAgreesWithB3sum) {
  if (!crypto::testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  const crypto::Key32 subkey = crypto::random_key().value();
  const Gear g = Gear::make(subkey);
  crypto::testing::TempFile key(subkey.view());
  crypto::testing::TempFile text(zub::as_bytes(crypto::kGearText));
  const std::string out =
      crypto::testing::command_output("b3sum --no-names --keyed -l 2048 " + text.path() + " < " + key.path());
  // 2048 output bytes are 4096 hex digits; a different size means the tool was not run as
  // expected.
  ASSERT_EQ(out.size(), 4096u);
  std::string ours;
  for (std::uint64_t v : g.table) {
    // Each u64 is printed low byte first, undoing the little-endian load so the hex follows
    // b3sum's byte order.
    for (int b = 0; b < 8; ++b) ours += fmt::format("{:02x}", (v >> (8 * b)) & 0xFF);
  }
  EXPECT_EQ(ours, out);
}

TEST(Gear, DiffersBetweenSubkeys) {
  const Gear a = Gear::make(crypto::random_key().value());
  const Gear b = Gear::make(crypto::random_key().value());
  // Equal tables would need two random keys to give the same 2048-byte output.
  EXPECT_NE(a.table, b.table);
}

}  // namespace
}  // namespace backup::chunker
