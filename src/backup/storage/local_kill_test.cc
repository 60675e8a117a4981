// A writer killed at any moment leaves one complete version of the object.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "backup/storage/local_storage.h"
#include "backup/storage/testing.h"

namespace backup::storage {
namespace {

// 16 MiB per version, so each put spends long enough writing that a random kill often lands inside
// one.
constexpr std::size_t kObjectBytes = 16u << 20;

// Version v: its number in the first 8 bytes, then the byte v repeated.
zub::Bytes version(std::uint64_t v) {
  zub::Bytes out(kObjectBytes, static_cast<std::uint8_t>(v));
  // The number overwrites the first 8 bytes of the fill: version 1000 is its 8 bytes followed by
  // 0xE8 (1000 mod 256) repeated.
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// The version the bytes hold, or -1 when they are not one whole version.
std::int64_t whole_version(const zub::Bytes& b) {
  if (b.size() != kObjectBytes) return -1;
  std::uint64_t v;
  std::memcpy(&v, b.data(), sizeof v);
  // A file whose tail holds another version's fill byte is refused here; a cut-short file has
  // already failed the size check.
  for (std::size_t i = sizeof v; i < b.size(); ++i)
    if (b[i] != static_cast<std::uint8_t>(v)) return -1;
  return static_cast<std::int64_t>(v);
}

TEST(LocalStorageKill, EveryKillLeavesOneWholeVersion) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/repo";
  LocalStorage s(root);
  ASSERT_TRUE(s.put("packs/ab/abcd", version(0)).ok());
  std::mt19937 rng(20261215);
  std::int64_t newest = 0;
  int advanced = 0;
  for (int round = 0; round < 30; ++round) {
    // Round 0's child writes 1000 to 1499 and round 1's writes 2000 to 2499, so a value at or
    // above first can only have come from this round's child.
    const std::uint64_t first = static_cast<std::uint64_t>(round + 1) * 1000;
    const pid_t pid = ::fork();
    if (pid == 0) {
      LocalStorage child(root);
      for (std::uint64_t v = first; v < first + 500; ++v)
        if (!child.put("packs/ab/abcd", version(v)).ok()) ::_exit(3);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 120000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "a put failed in the child";
    const std::int64_t v = whole_version(s.get("packs/ab/abcd").value());
    ASSERT_GE(v, 0) << "round " << round << ": the object is not one whole version";
    EXPECT_TRUE(v == newest || v >= static_cast<std::int64_t>(first)) << v;
    if (v != newest) ++advanced;
    newest = v;
    // The killed child's temporary file stays in tmp until clear_partial removes it, and each
    // round must leave tmp with no objects.
    ASSERT_TRUE(s.clear_partial().ok());
    EXPECT_TRUE(testing::objects(s.list("tmp/")).empty());
  }
  EXPECT_GT(advanced, 0) << "no child ever finished a put: the kills tested nothing";
}

}  // namespace
}  // namespace backup::storage
