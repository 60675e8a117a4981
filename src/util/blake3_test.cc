/*
 * Checks the BLAKE3 wrappers against the b3sum command-line tool. Every size in kSizes is hashed
 * four ways: plain, keyed, as a derived key and as extendable output. b3sum is run on the same
 * bytes through a temporary file. A second test feeds one Hasher in uneven pieces and expects the
 * one-shot digest. The tests need b3sum on the PATH and a writable /tmp.
 */
#include "util/blake3.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace zub::blake3 {
namespace {

// Deterministic bytes, the same pattern BLAKE3's own vectors use (i % 251).
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Runs b3sum on `data` with `args`; returns the hex of its first field.
std::string b3sum(const Bytes& data, const std::string& args) {
  // mkstemp replaces the trailing X's in place, so the name must be a writable array, not a string
  // literal.
  char path[] = "/tmp/zub-b3-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  // For empty data nothing is written, but the zero-length file still gives b3sum an empty input.
  if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  const std::string cmd = "b3sum --no-names " + args + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The sizes sit on each side of BLAKE3's 64-byte block and 1024-byte chunk edges, cover several
// chunks, and end past a mebibyte so the tree has many levels.
const std::size_t kSizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3072, (1u << 20) + 1};

TEST(Blake3, EqualsB3sumInEveryMode) {
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  char keypath[] = "/tmp/zub-b3key-XXXXXX";
  const int kfd = mkstemp(keypath);
  ASSERT_GE(kfd, 0);
  ASSERT_EQ(write(kfd, key.data(), key.size()), 32);
  close(kfd);
  const std::string context = "zub test 2026-12-15 derive";

  for (const std::size_t n : kSizes) {
    const Bytes data = pattern(n);
    EXPECT_EQ(to_hex(hash(data)), b3sum(data, "")) << n;
    // The key reaches b3sum on stdin through the shell redirection inside args; substr(0, 64)
    // keeps just the hex of the 32-byte digest.
    EXPECT_EQ(to_hex(keyed_hash(key, data)), b3sum(data, std::string("--keyed < ") + keypath).substr(0, 64)) << n;
    EXPECT_EQ(to_hex(derive_key(context, data)), b3sum(data, "--derive-key '" + context + "'")) << n;

    // 131 bytes from offset 0 equal b3sum --length, and a seek lands inside it
    std::array<std::uint8_t, 131> xof{};
    Hasher().update(data).finalize_xof(0, xof);
    EXPECT_EQ(to_hex(xof), b3sum(data, "--length 131")) << n;
    std::array<std::uint8_t, 40> tail{};
    Hasher().update(data).finalize_xof(91, tail);
    // Byte offset 91 is hex offset 182, and 91 + 40 = 131, so the seeked 40 bytes must be the last
    // 80 hex digits of the 131-byte output.
    EXPECT_EQ(to_hex(tail), to_hex(xof).substr(182)) << n;
  }
  std::remove(keypath);
}

TEST(Blake3, IncrementalEqualsOneShot) {
  const Bytes data = pattern(100000);
  Hasher h;
  for (std::size_t i = 0; i < data.size(); i += 777)
    h.update(ByteView(data).subspan(i, std::min<std::size_t>(777, data.size() - i)));
  EXPECT_EQ(h.finalize(), hash(data));
}

}  // namespace
}  // namespace zub::blake3
