/*
 * Pins the subkey derivation and the key check. It checks golden values for a fixed master key,
 * the exact texts of the format constants, and agreement with the b3sum tool for a random master
 * key. It also checks that the subkeys differ from each other and change with the master key.
 */
#include "backup/crypto/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/crypto/format_constants.h"
#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"
#include "util/blake3.h"

namespace backup::crypto {
namespace {

Key32 fixed_master() {
  Key32 k;
  // Master key bytes 00 01 .. 1f, the input of the golden values.
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

std::string hex(zub::ByteView b) { return zub::blake3::to_hex(b); }

// Pinned for the master key 00 01 .. 1f; these may never change.
TEST(Keys, GoldenSubkeysAndKeyCheck) {
  const Keys k = Keys::derive(fixed_master());
  EXPECT_EQ(hex(k.data.view()), "1b780b55a6731fd4aff041289f0b2912ed738c8ff79f5cb3813bd0110049e233");
  EXPECT_EQ(hex(k.id.view()), "ef7e63b994512713326b0167bc3b1398ac65f566c09a1cd77e0d421a939084d6");
  EXPECT_EQ(hex(k.config.view()), "12900cb94e56d02824804c38cb959a68e061b5419dd5a000b0249c17b993ef7f");
  EXPECT_EQ(hex(k.chunker.view()), "42e0df009b49fa8adfa8774302f3a0442a89ea9683d2b031081ef119c7e347fa");
  EXPECT_EQ(hex(key_check(k)), "dc5414699b361b9ae26072a3914186836395b2fb63ccababdc4adcb71651b29a");
}

TEST(Keys, FormatConstantsArePinned) {
  EXPECT_EQ(kDataSubkeyContext, "zub backup data v1");
  EXPECT_EQ(kIdSubkeyContext, "zub backup id v1");
  EXPECT_EQ(kConfigSubkeyContext, "zub backup config v1");
  EXPECT_EQ(kChunkerSubkeyContext, "zub backup chunker v1");
  EXPECT_EQ(kRecoveryContext, "zub backup recovery v1");
  EXPECT_EQ(kKeyCheckText, "zub backup key check v1");
  EXPECT_EQ(kPackHeaderLabel, "ZPK1");
  EXPECT_EQ(kGearText, "zub backup gear v1");
}

TEST(Keys, SubkeysAndKeyCheckAgreeWithB3sum) {
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  auto master = random_key();
  ASSERT_TRUE(master.ok());
  const Keys k = Keys::derive(*master);
  // The master key is written to a file so that b3sum can read it as the key material of
  // --derive-key.
  testing::TempFile material(master->view());
  const std::pair<std::string_view, const Key32*> cases[] = {
      {kDataSubkeyContext, &k.data},
      {kIdSubkeyContext, &k.id},
      {kConfigSubkeyContext, &k.config},
      {kChunkerSubkeyContext, &k.chunker},
  };
  // Each derive-key context given to b3sum must reproduce the matching field of Keys.
  for (const auto& [context, key] : cases) {
    EXPECT_EQ(testing::command_output("b3sum --no-names --derive-key '" + std::string(context) + "' " + material.path()),
              hex(key->view()))
        << context;
  }
  testing::TempFile config_key(k.config.view());
  testing::TempFile message(zub::as_bytes(kKeyCheckText));
  // b3sum --keyed reads the 32-byte key from standard input and hashes the message file.
  EXPECT_EQ(testing::command_output("b3sum --no-names --keyed " + message.path() + " < " + config_key.path()),
            hex(key_check(k)));
}

TEST(Keys, SubkeysDifferPairwiseAndFollowTheMasterKey) {
  const Keys a = Keys::derive(fixed_master());
  const Key32* all[] = {&a.data, &a.id, &a.config, &a.chunker};
  // Six pairs over the four subkeys: distinct contexts must give distinct keys from one master.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_FALSE(all[i]->equals(*all[j]));
  Key32 other = fixed_master();
  // Flipping one bit of the master must change both a subkey and the key check.
  other[0] ^= 1;
  const Keys b = Keys::derive(other);
  EXPECT_FALSE(a.data.equals(b.data));
  EXPECT_NE(key_check(a), key_check(b));
}

}  // namespace
}  // namespace backup::crypto
