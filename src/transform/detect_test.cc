#include "transform/detect.h"

#include <string>

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace transform {
namespace {

zub::Bytes bytes_of(std::initializer_list<int> prefix, std::size_t length) {
  zub::Bytes b(length, 0);
  std::size_t i = 0;
  for (int v : prefix) b.at(i++) = static_cast<std::uint8_t>(v);
  return b;
}

// An ELF of `length` bytes with the given data-encoding byte and machine.
zub::Bytes elf(int encoding, int machine, std::size_t length = 64) {
  zub::Bytes b = bytes_of({0x7F, 'E', 'L', 'F', 2, encoding}, length);
  if (length >= 20) {
    b[18] = static_cast<std::uint8_t>(machine);
    b[19] = static_cast<std::uint8_t>(machine >> 8);
  }
  return b;
}

// An MZ file of `length` bytes whose PE header sits at `pe` (written when it fits).
zub::Bytes mz(std::uint32_t pe, int machine, std::size_t length) {
  zub::Bytes b = bytes_of({'M', 'Z'}, length);
  if (length >= 64)
    for (int i = 0; i < 4; ++i) b[60 + i] = static_cast<std::uint8_t>(pe >> (8 * i));
  const zub::Bytes sig = {'P', 'E', 0, 0, static_cast<std::uint8_t>(machine),
                          static_cast<std::uint8_t>(machine >> 8)};
  for (std::size_t i = 0; i < sig.size() && pe + i < length; ++i) b[pe + i] = sig[i];
  return b;
}

TEST(Detect, X86Executables) {
  struct Case {
    std::string what;
    zub::Bytes data;
    bool expected;
  };
  const Case cases[] = {
      {"ELF x86-64", elf(1, 62), true},
      {"ELF i386", elf(1, 3), true},
      {"ELF aarch64", elf(1, 183), false},
      {"big-endian ELF", elf(2, 62), false},
      {"ELF of 20 bytes", elf(1, 62, 20), true},
      {"ELF of 19 bytes", elf(1, 62, 19), false},
      // an ELF that fails its tests is not looked at as MZ, and MZ needs "MZ" first
      {"PE i386", mz(64, 0x14C, 128), true},
      {"PE AMD64", mz(64, 0x8664, 128), true},
      {"PE ARM64", mz(64, 0xAA64, 128), false},
      {"MZ of 63 bytes", mz(40, 0x14C, 63), false},
      {"PE header ends at the file end", mz(122, 0x8664, 128), true},
      {"PE header within 6 bytes of the end", mz(123, 0x8664, 128), false},
      {"PE offset far past the end", mz(0xFFFFFFFF, 0x8664, 128), false},
      {"MZ without PE signature", bytes_of({'M', 'Z'}, 128), false},
      {"empty", {}, false},
      {"text", bytes_of({'h', 'e', 'l', 'l', 'o'}, 100), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_x86_executable(c.data), c.expected) << c.what;
}

TEST(Detect, DeflateContainersAndJpeg) {
  EXPECT_TRUE(may_contain_deflate(bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 8)));
  EXPECT_FALSE(may_contain_deflate(bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, 7)));
  EXPECT_TRUE(may_contain_deflate(bytes_of({'P', 'K', 3, 4}, 4)));
  EXPECT_FALSE(may_contain_deflate(bytes_of({'P', 'K', 5, 6}, 22)));
  EXPECT_TRUE(may_contain_deflate(bytes_of({0x1F, 0x8B}, 2)));
  EXPECT_FALSE(may_contain_deflate(bytes_of({0x1F}, 1)));
  EXPECT_TRUE(may_contain_deflate(bytes_of({'%', 'P', 'D', 'F'}, 4)));
  EXPECT_FALSE(may_contain_deflate(bytes_of({'%', 'P', 'D'}, 3)));
  EXPECT_TRUE(has_jpeg_signature(bytes_of({0xFF, 0xD8, 0xFF}, 3)));
  EXPECT_FALSE(has_jpeg_signature(bytes_of({0xFF, 0xD8}, 2)));
  // a file that starts like a JPEG is neither a DEFLATE container nor an executable
  const zub::Bytes jpeg = bytes_of({0xFF, 0xD8, 0xFF, 0xE0}, 200);
  EXPECT_FALSE(may_contain_deflate(jpeg));
  EXPECT_FALSE(is_x86_executable(jpeg));
}

}  // namespace
}  // namespace transform
