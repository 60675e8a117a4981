#include "vault/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/process/testing.h"

namespace zub::vault {
namespace {

using process::testing::ScopedEnv;
using process::testing::TempDir;

TEST(NormalizeRepo, BucketLocations) {
  const char* refused[] = {
      "s3://my-bucket",     "s3://my-bucket/",    "s3://my-bucket///", "s3://My-Bucket/x",   "s3://ab/x",
      "s3://bucket/x/../y", "s3://bucket/..",     "s3://bucket/x?y=1", "s3://bucket/x#f",    "s3://bucket:9000/x",
      "s3://user@bucket/x", "s3://-bucket/x",     "s3://bucket-/x",    "s3:///x",            "s3://bu_cket/x",
      "s3://bucket?x",      "s3://" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/x",  // 64
  };
  for (const char* loc : refused) {
    SCOPED_TRACE(loc);
    const auto r = normalize_repo(loc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Use a dedicated S3 prefix, for example s3://my-bucket/ai-conversations.");
  }
  const std::pair<const char*, const char*> kept[] = {
      {"s3://bucket/p/", "s3://bucket/p"},
      {"s3://bucket/p///", "s3://bucket/p"},
      {"s3://my.bucket-1/a/b", "s3://my.bucket-1/a/b"},
      {"s3://bucket//p", "s3://bucket//p"},
      {"s3://bucket/a/./b", "s3://bucket/a/./b"},
      {"s3://abc/..x", "s3://abc/..x"},
  };
  for (const auto& [in, out] : kept) {
    SCOPED_TRACE(in);
    const auto r = normalize_repo(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), out);
    EXPECT_TRUE(is_bucket_location(r.value()));
  }
}

TEST(NormalizeRepo, FolderPaths) {
  TempDir dir;
  const std::string base = dir.path();  // already canonical ($TMPDIR resolved)
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // A relative link target is resolved from the link's own folder.
  ASSERT_EQ(::symlink("real/../real", (dir / "rel").c_str()), 0);
  ScopedEnv home("HOME", base);
  // The current folder is saved so it can be restored after the test changes it.
  char* old_cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(base.c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"S3://bucket/p", base + "/S3:/bucket/p"},  // upper-case scheme: a folder
      {"~", base},
      {"~/vault", base + "/vault"},
      {"~x", base + "/~x"},
      {"vault-data", base + "/vault-data"},
      {"./a/./b/../c", base + "/a/c"},
      {base + "/link/v", base + "/real/v"},
      {base + "/rel/v", base + "/real/v"},
      {base + "/link/../real", base + "/real"},
      {base + "/missing/deeper/../x", base + "/missing/x"},
      {base + "/real/", base + "/real"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const auto r = normalize_repo(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), out);
    EXPECT_FALSE(is_bucket_location(r.value()));
  }
  // The link points to itself, so resolving it repeats until the 40-link limit returns ELOOP,
  // which is 40 on Linux.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  const auto loop = normalize_repo(base + "/loop/x");
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().message().find("(os error 40)"), std::string::npos);
  // A NUL byte makes lstat fail with os code 0, which is returned as an error instead of being
  // treated as a missing file.
  EXPECT_FALSE(normalize_repo(std::string("/a\0b", 4)).ok());
  ASSERT_EQ(::chdir(old_cwd), 0);
  std::free(old_cwd);
}

}  // namespace
}  // namespace zub::vault
