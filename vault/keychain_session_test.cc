// Vault items in a real Secret Service, planted and checked with secret-tool.
#include <gtest/gtest.h>

#include "util/keychain/testing.h"
#include "util/process/testing.h"
#include "vault/constants.h"
#include "vault/vault.h"

namespace zub::vault {
namespace {

using process::testing::FakeProgram;
using process::testing::TempDir;

// Runs secret-tool with the given arguments and standard input. A failure is recorded without
// stopping the test, and an empty Output is returned so later checks fail on their own.
process::Output secret_tool(const std::vector<std::string>& args, std::string_view input = {}) {
  auto r = process::run({.program = "secret-tool", .args = args}, {.input = input});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : process::Output{};
}

// Runs inside the session started below.
TEST(VaultKeychain, DISABLED_PlantedItemsReachZub) {
  const std::string dir = std::getenv("VAULT_TEST_DIR");
  auto folder = Vault::make(dir + "/vault-data", "zub");
  ASSERT_TRUE(folder.ok());
  // Before anything is planted, reading the password fails with the locked message.
  EXPECT_EQ(folder->password().error().message(), std::string(kVaultLocked));
  secret_tool({"store", "--label=vault", "service", std::string(SERVICE), "account", folder->repo()}, "planted pw");
  ASSERT_EQ(folder->password().value().view(), "planted pw");

  FakeProgram zub;
  zub.add({.out = R"({"snapshots":[]})"});
  auto bucket = Vault::make("s3://bucket/chats/", zub.path());
  ASSERT_TRUE(bucket.ok());
  // Without an S3 credentials item the engine call fails before zub runs, which is why zub records
  // only one call below.
  EXPECT_EQ(bucket->engine({"list", bucket->repo()}, true).error().message(), std::string(kNoS3Credentials));
  // The account is the normalised location, with the trailing slash removed.
  secret_tool({"store", "--label=vault", "service", std::string(SERVICE), "account", "s3://bucket/chats"}, "bucket pw");
  secret_tool({"store", "--label=s3", "service", std::string(S3_SERVICE), "account", "s3://bucket/chats"},
              R"({"AWS_ACCESS_KEY_ID":"AK","AWS_SECRET_ACCESS_KEY":"SK","AWS_REGION":"us-east-1",)"
              R"("ZUB_S3_ENDPOINT":"http://127.0.0.1:7480"})");
  const auto listed = bucket->engine({"list", bucket->repo()}, true);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  const auto calls = zub.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The vault password reaches zub on standard input, followed by a newline.
  EXPECT_EQ(calls[0].input, "bucket pw\n");
  EXPECT_EQ(calls[0].env.at("AWS_SECRET_ACCESS_KEY"), "SK");
  EXPECT_EQ(calls[0].env.at("ZUB_S3_ENDPOINT"), "http://127.0.0.1:7480");
  // reading left the items as they were
  EXPECT_EQ(secret_tool({"lookup", "service", std::string(SERVICE), "account", folder->repo()}).out, "planted pw");
}

TEST(VaultKeychain, PlantedItemsReachZub) {
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home, dir;
  // Reruns this test binary inside a fresh keyring session, filtered to the disabled test, and
  // passes the data folder through VAULT_TEST_DIR.
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password",
                                                        "VaultKeychain.DISABLED_PlantedItemsReachZub",
                                                        {{"VAULT_TEST_DIR", dir.path()}});
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  // An exit code of 0 alone would also follow from a filter that matched no test, so the passed
  // line is checked too.
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace zub::vault
