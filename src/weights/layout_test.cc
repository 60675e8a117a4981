/*
 * Checks encode against an independent Python reference that loops element by element, run through
 * /usr/bin/python3 on seeded random pieces, and checks that decode restores each piece. Fixed
 * cases cover hand-computed bfloat16 values and a layout above 3, and a last test checks that
 * misaligned lengths give the error kinds each direction promises.
 */
#include "weights/layout.h"

#include <fcntl.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "util/platform.h"

namespace weights {
namespace {

namespace platform = zub::platform;

// The layouts written out plainly in Python, element by element.
constexpr const char* kReference = R"(
import sys
data = open(sys.argv[1], 'rb').read()
layout = int(sys.argv[2])
out = bytearray(len(data))
if layout == 0:
    out[:] = data
elif layout == 1:
    n = len(data) // 2
    for i in range(n):
        v = data[2*i] | data[2*i+1] << 8
        out[i] = (v >> 7) & 0xFF
        out[n+i] = (data[2*i+1] & 0x80) | (data[2*i] & 0x7F)
else:
    w = 4 if layout == 3 else 2
    n = len(data) // w
    for i in range(n):
        for k in range(w):
            out[k*n+i] = data[w*i+k]
open(sys.argv[3], 'wb').write(out)
)";

// The close is checked too, so a write that fails only on close also counts as failed before
// Python reads the file.
bool write_file(const std::string& path, zub::ByteView data) {
  auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return f.ok() && f->write_all(data).ok() && f->close().ok();
}

// Seeded, so each length always gets the same bytes; each byte is the low 8 bits of a 32-bit draw.
zub::Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  zub::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(Layout, PlanesMatchAPlainPythonReference) {
  auto dir = platform::current().make_temp_dir(platform::current().temp_dir(), "zub-weights-");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir.value();
  ASSERT_TRUE(write_file(d + "/ref.py", zub::as_bytes(kReference)));
  // lengths around the 16-element blocks, and one full 256 KiB piece
  for (const std::size_t length : {0u, 4u, 60u, 64u, 68u, 1000u, 262144u}) {
    const zub::Bytes piece = random_bytes(length, static_cast<unsigned>(length));
    ASSERT_TRUE(write_file(d + "/in", piece));
    for (const std::uint8_t layout : {0, 1, 2, 3}) {
      const std::string cmd = "/usr/bin/python3 " + d + "/ref.py " + d + "/in " +
                              std::to_string(layout) + " " + d + "/out";
      // A nonzero status means Python or the script failed, and the test stops before reading a
      // missing output file.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      const auto expected = platform::read_file(d + "/out");
      ASSERT_TRUE(expected.ok());
      const auto planes = encode(piece, layout);
      ASSERT_TRUE(planes.ok());
      EXPECT_TRUE(planes.value() == expected.value()) << "layout " << int(layout) << " length " << length;
      const auto back = decode(planes.value(), layout);
      ASSERT_TRUE(back.ok());
      // decode must undo encode exactly for every length, including those with a scalar tail.
      EXPECT_TRUE(back.value() == piece) << "layout " << int(layout) << " length " << length;
    }
  }
  for (const char* f : {"/ref.py", "/in", "/out"}) (void)platform::current().unlink(d + f);
  (void)platform::current().rmdir(d);
}

TEST(Layout, KnownValues) {
  struct Case {
    std::uint8_t layout;
    zub::Bytes in, out;
  };
  // bfloat16 1.0 is 0x3F80, stored low byte first as 80 3F; its exponent plane byte is 0x7F, and
  // its sign-and-mantissa byte is 0x00.
  const Case cases[] = {
      {1, {0x80, 0x3F}, {0x7F, 0x00}},  // bfloat16 1.0
      {1, {0x00, 0xC0}, {0x80, 0x80}},  // bfloat16 -2.0
      {2, {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1}, {0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1}},
      {3, {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13},
       {0x00, 0x10, 0x01, 0x11, 0x02, 0x12, 0x03, 0x13}},
      {7, {0xA0, 0xA1, 0xB0, 0xB1}, {0xA0, 0xB0, 0xA1, 0xB1}},  // above 3 acts as 2
      {0, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    const auto planes = encode(c.in, c.layout);
    ASSERT_TRUE(planes.ok());
    EXPECT_EQ(planes.value(), c.out) << int(c.layout);
    EXPECT_EQ(decode(c.out, c.layout).value(), c.in) << int(c.layout);
  }
}

TEST(Layout, MisalignedLengthsAreErrorsNotFaults) {
  const zub::Bytes odd(7, 1), six(6, 1);
  // 7 bytes hold whole elements of neither 2 nor 4 bytes, and layout 9 is included because it acts
  // as 2.
  for (const std::uint8_t layout : {1, 2, 3, 9}) {
    const auto e = encode(odd, layout);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), zub::ErrorKind::InvalidInput);
    EXPECT_EQ(e.error().message(), "misaligned weight piece");
    const auto d = decode(odd, layout);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), zub::ErrorKind::InvalidData);
    EXPECT_EQ(d.error().message(), "misaligned weight chunk");
  }
  // Six bytes are whole 2-byte elements but not whole 4-byte ones, and layout 0 accepts any length
  // at all.
  EXPECT_FALSE(encode(six, 3).ok());
  EXPECT_TRUE(encode(six, 2).ok());
  EXPECT_TRUE(encode(odd, 0).ok());
  EXPECT_TRUE(encode({}, 3).value().empty());
}

}  // namespace
}  // namespace weights
