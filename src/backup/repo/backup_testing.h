// Test helpers of the backup run and restore: a repository in a temporary
// folder, source trees built on disk, and shell peers (diff, b3sum) to compare
// what came back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "backup/repo/backup_run.h"
#include "backup/repo/repo.h"
#include "backup/repo/repo_testing.h"
#include "backup/storage/local_storage.h"
#include "backup/storage/testing.h"

namespace backup::repo::testing {

using storage::testing::TempDir;

inline void write_file(const std::string& path, const zub::Bytes& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

inline zub::Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  zub::Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return b;
}

inline void set_mtime(const std::string& path, std::int64_t secs, long nanos, bool nofollow = false) {
  const struct timespec t[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// The output of a shell command and its exit status.
inline std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A repository in a temporary folder with its state folder beside it.
struct RepoPlace {
  TempDir dir;
  std::string repo_path = dir.path() + "/repo";
  std::string state = dir.path() + "/state";
  Environment env{{{"ZUB_STATE_DIR", dir.path() + "/state"}}};
  zub::platform::ScopedPlatform scoped{env};

  Repo create() {
    auto created = Repo::init_on(std::make_unique<storage::LocalStorage>(repo_path), zub::as_bytes("pw"), FAST_KDF);
    EXPECT_TRUE(created.ok()) << created.error().message();
    return std::move(created.value().repo);
  }
  Repo open() {
    auto r = Repo::open_on(std::make_unique<storage::LocalStorage>(repo_path),
                           crypto::Unlock::with_password(zub::as_bytes("pw")));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  // Files of the repository below `prefix`, counted by the shell.
  int count(const std::string& prefix) const {
    return std::atoi(shell(fmt::format("find '{}/{}' -type f 2>/dev/null | wc -l", repo_path, prefix)).first.c_str());
  }
};

// Times of the test trees: long before any run, so their files are settled.
constexpr std::int64_t kOld = 1600000000;

struct RunFixture : ::testing::Test {
  RepoPlace place;
  std::string src = place.dir.path() + "/src";
  std::string dst = place.dir.path() + "/dst";
  Repo repo = place.create();

  void SetUp() override { ASSERT_EQ(::mkdir(src.c_str(), 0755), 0); }

  std::string at(const std::string& rel) const { return src + "/" + rel; }
  void file(const std::string& rel, const zub::Bytes& data, std::int64_t mtime = kOld, long nanos = 0) {
    write_file(at(rel), data);
    set_mtime(at(rel), mtime, nanos);
  }
  void folder(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(at(rel).c_str(), mode), 0) << rel;
  }
  // Folder times last, as a tree copied from elsewhere would have them.
  void age_folders() {
    ASSERT_EQ(shell(fmt::format("find '{}' -type d -exec touch -h -d @{} {{}} +", src, kOld)).second, 0);
  }

  BackupResult backup(BackupOptions options = {}) {
    auto r = repo::backup(repo, src, "host", options);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  zub::Result<RestoreCounts> restore(const Snapshot& snap, const std::vector<std::string>& files = {},
                                     const std::string& to = "") {
    return restore_with(repo, snap, to.empty() ? dst : to, files, RestoreOptions{});
  }
};

}  // namespace backup::repo::testing
