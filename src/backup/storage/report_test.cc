// The request report of a backup command that fails comes before its error.
#include <gtest/gtest.h>

#include "backup/storage/remote.h"
#include "backup/storage/testing.h"
#include "cli/cli.h"

namespace backup::storage {
namespace {

TEST(RequestReport, PrecedesTheErrorOfAFailedCommand) {
  // The storage is registered before the command runs, so the report that the command prints
  // includes it.
  auto counted = register_storage("s3://report-order/p", std::make_shared<testing::MemoryStorage>());
  // One 10-byte put should give 1 PUT and 10 B up, with every other count zero.
  ASSERT_TRUE(counted.put("config", zub::Bytes(10, 1)).ok());
  testing::TempDir dir;
  // This path inside the fresh folder is never created, so the list command is expected to fail
  // with status 1.
  const std::string repo = dir.path() + "/none";
  std::vector<std::string> args = {"zub", "backup", "list", repo};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ::setenv("ZUB_PASSWORD", "not used", 1);
  ::testing::internal::CaptureStderr();
  // Stderr is captured so the positions of the report line and the error text can be compared.
  const int status = cli::main_entry(static_cast<int>(argv.size()), argv.data());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ZUB_PASSWORD");
  EXPECT_EQ(status, 1) << err;
  const auto line = err.find("s3://report-order/p: 0 GET (0 ranged), 1 PUT, 0 DELETE, 0 LIST; 0 B down, 10 B up\n");
  const auto error = err.find("error: ");
  ASSERT_NE(line, std::string::npos) << err;
  ASSERT_NE(error, std::string::npos) << err;
  // The report line must start before the first "error: " text.
  EXPECT_LT(line, error) << err;
}

}  // namespace
}  // namespace backup::storage
