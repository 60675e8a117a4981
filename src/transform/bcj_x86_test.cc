/*
 * Checks bcj_x86 against liblzma's x86 filter, run through Python's lzma module, on system
 * binaries and on random bytes rich in branches. It also covers hand-built edge cases and the
 * encode entry point. ReferenceFilter keeps a temporary folder where it writes the script and the
 * input, runs python3 and reads the filtered bytes back. Every comparison also decodes the result
 * and checks that the original comes back exactly.
 */
#include "transform/bcj_x86.h"

#include <fcntl.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "util/platform.h"

namespace transform {
namespace {

namespace platform = zub::platform;

// liblzma's own x86 BCJ filter through Python: compressing raw with the x86 and
// LZMA2 filters and decompressing with LZMA2 alone yields the filtered bytes.
constexpr const char* kReferenceFilter = R"(
import lzma, sys
data = open(sys.argv[1], 'rb').read()
packed = lzma.compress(data, format=lzma.FORMAT_RAW,
                       filters=[{'id': lzma.FILTER_X86}, {'id': lzma.FILTER_LZMA2, 'preset': 0}])
filtered = lzma.decompress(packed, format=lzma.FORMAT_RAW,
                           filters=[{'id': lzma.FILTER_LZMA2, 'preset': 0}])
open(sys.argv[2], 'wb').write(filtered)
)";

class ReferenceFilter {
 public:
  // EXPECT rather than ASSERT because a constructor cannot return early; dir_ stays empty when no
  // folder was made.
  ReferenceFilter() {
    auto d = platform::current().make_temp_dir(platform::current().temp_dir(), "zub-bcj-");
    EXPECT_TRUE(d.ok());
    if (d.ok()) dir_ = d.value();
  }
  // Errors are ignored, since any of the three files may never have been written.
  ~ReferenceFilter() {
    for (const char* f : {"/script.py", "/in", "/out"}) (void)platform::current().unlink(dir_ + f);
    (void)platform::current().rmdir(dir_);
  }

  // The bytes liblzma's encoder makes of `data`, or nothing when Python fails.
  std::optional<zub::Bytes> encode(zub::ByteView data) {
    if (!write(dir_ + "/script.py", zub::as_bytes(kReferenceFilter)) || !write(dir_ + "/in", data))
      return std::nullopt;
    const std::string cmd = "/usr/bin/python3 " + dir_ + "/script.py " + dir_ + "/in " + dir_ + "/out";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    auto out = platform::read_file(dir_ + "/out");
    if (!out.ok()) return std::nullopt;
    return std::move(out).value();
  }

 private:
  static bool write(const std::string& path, zub::ByteView data) {
    // O_TRUNC keeps a longer input from an earlier call from leaving stale bytes behind.
    auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return f.ok() && f->write_all(data).ok() && f->close().ok();
  }
  std::string dir_;
};

// Bytes rich in E8/E9 opcodes and 00/FF operand bytes, so that every state of the
// recent-opcode mask and the repeated operand test are reached.
zub::Bytes branch_soup(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const std::uint8_t pick[] = {0xE8, 0xE9, 0x00, 0xFF, 0x00, 0xFF, 0xE8, 0x10};
  zub::Bytes b(n);
  for (auto& x : b) {
    const unsigned r = rng();
    // For three values of r & 3 out of four, bits 2 to 4 pick from the table, where 00, FF and E8
    // each appear twice; otherwise bits 8 to 15 give a random byte. For example, r = 0b0101 picks
    // pick[1], which is 0xE9.
    x = (r & 3) ? pick[(r >> 2) & 7] : static_cast<std::uint8_t>(r >> 8);
  }
  return b;
}

TEST(BcjX86, MatchesLiblzmaOnDebianBinariesAndInvertsExactly) {
  ReferenceFilter reference;
  // Inputs are cut to 3 MiB to keep the Python run short; the cut does not matter because both
  // filters get the same bytes.
  constexpr std::size_t kCap = 3 * 1024 * 1024;
  std::size_t tested = 0;
  for (const char* path : {"/usr/bin/ls", "/usr/bin/bash", "/usr/bin/cmake", "/usr/bin/gdb"}) {
    auto data = platform::read_file(path);
    if (!data.ok()) continue;
    zub::Bytes original = std::move(data).value();
    if (original.size() > kCap) original.resize(kCap);
    const auto expected = reference.encode(original);
    ASSERT_TRUE(expected.has_value()) << "python3 lzma failed on " << path;

    zub::Bytes converted = original;
    const std::size_t count = bcj_x86(converted, true);
    // More than 100 conversions shows the file really was machine code.
    EXPECT_GT(count, 100u) << path;
    EXPECT_TRUE(converted == *expected) << path;
    bcj_x86(converted, false);
    EXPECT_TRUE(converted == original) << path;
    ++tested;
  }
  EXPECT_GE(tested, 2u);
}

TEST(BcjX86, MatchesLiblzmaOnBranchSoup) {
  ReferenceFilter reference;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    // Each seed uses a slightly different length, from 200001 to 200003 bytes.
    const zub::Bytes original = branch_soup(200000 + seed, seed);
    const auto expected = reference.encode(original);
    ASSERT_TRUE(expected.has_value());
    zub::Bytes converted = original;
    bcj_x86(converted, true);
    EXPECT_TRUE(converted == *expected) << "seed " << seed;
    bcj_x86(converted, false);
    EXPECT_TRUE(converted == original) << "seed " << seed;
  }
}

TEST(BcjX86, EdgeCases) {
  struct Case {
    std::string what;
    zub::Bytes in;
    zub::Bytes out;
    std::size_t count;
  };
  // Worked examples: for "call at 0" the operand 0 plus pos + 5 = 5 gives 5. For "negative
  // operand", 0xFFFFFFFB (-5) plus 5 gives 0. The operand 0x40302010 is skipped because its top
  // byte is neither 00 nor FF. With 6 bytes the last position examined is 6 - 5 = 1, so an E8 at 2
  // is left alone.
  const Case cases[] = {
      {"fewer than 5 bytes", {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}, 0},
      {"no branch", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}, 0},
      {"call at 0", {0xE8, 0, 0, 0, 0}, {0xE8, 5, 0, 0, 0}, 1},
      {"jump at 1", {0x90, 0xE9, 0, 0, 0, 0}, {0x90, 0xE9, 6, 0, 0, 0}, 1},
      {"negative operand", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, {0xE8, 0, 0, 0, 0}, 1},
      {"far operand not converted", {0xE8, 0x10, 0x20, 0x30, 0x40, 0}, {0xE8, 0x10, 0x20, 0x30, 0x40, 0}, 0},
      {"call at n-5 is examined", {0, 0xE8, 0, 0, 0, 0}, {0, 0xE8, 6, 0, 0, 0}, 1},
      {"call at n-4 is not", {0, 0, 0xE8, 0, 0, 0}, {0, 0, 0xE8, 0, 0, 0}, 0},
      // the E8 inside the rewritten operand is skipped
      {"operand holding E8", {0xE8, 0xE8, 0, 0, 0, 0, 0, 0, 0},
       {0xE8, 0xED, 0, 0, 0, 0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    zub::Bytes b = c.in;
    EXPECT_EQ(bcj_x86(b, true), c.count) << c.what;
    EXPECT_EQ(b, c.out) << c.what;
    // Decoding must rewrite the same number of instructions as encoding did, not just give back
    // the same bytes.
    EXPECT_EQ(bcj_x86(b, false), c.count) << c.what;
    EXPECT_EQ(b, c.in) << c.what;
  }
}

TEST(BcjX86, EntryEncodesOnlyWhenSomethingWasConverted) {
  // 'A' bytes contain no E8 or E9, so nothing is converted and the encoder returns nothing.
  const zub::Bytes plain(100, 0x41);
  EXPECT_FALSE(encode_bcj_x86(plain).has_value());
  zub::Bytes call(100, 0x41);
  call[10] = 0xE8;
  call[11] = call[12] = call[13] = call[14] = 0;
  const auto stored = encode_bcj_x86(call);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), call.size());
  // The call at 10 with operand 0 becomes 0 + 10 + 5 = 15 in its low operand byte.
  EXPECT_EQ((*stored)[11], 15);
  const auto back = decode_bcj_x86(*stored, call.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), call);
}

}  // namespace
}  // namespace transform
