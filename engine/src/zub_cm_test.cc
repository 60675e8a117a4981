// The ZUCM stream through its plain-function interface: round trips over real
// and synthetic data, golden streams, damaged streams and argument checks.
#include "zub_cm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/blake3.h"
#include "zub_cm_internal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The model is slow, the more so under the sanitizers: keep the inputs small.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFileCap = 12 * 1024;
#else
constexpr std::size_t kFileCap = 32 * 1024;
#endif

Bytes read_prefix(const std::string& path, std::size_t cap) {
  std::ifstream f(path, std::ios::binary);
  Bytes v;
  char buf[4096];
  while (v.size() < cap) {
    f.read(buf, sizeof buf);
    if (f.gcount() <= 0) break;
    v.insert(v.end(), buf, buf + f.gcount());
  }
  if (v.size() > cap) v.resize(cap);
  return v;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& c : v) c = static_cast<std::uint8_t>(rng());
  return v;
}

Bytes text_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Coded {
  int rc;
  Bytes stream;
};

Coded compress(const Bytes& in, int level, int version = zub_cm::kStreamVersion) {
  Bytes out(zub_cm_bound(in.size()));
  std::uint64_t n = 0;
  const int rc = zub_cm::compress_with_version(in.data(), in.size(), out.data(), out.size(), &n,
                                               level, version);
  if (rc == 0) out.resize(n);
  return {rc, out};
}

struct Decoded {
  int rc;
  Bytes data;
};

Decoded decompress(const Bytes& stream, std::uint64_t cap) {
  Bytes out(cap);
  std::uint64_t n = 0xDEADBEEF;
  const int rc = zub_cm_decompress(stream.data(), stream.size(), out.data(), cap, &n);
  if (rc == 0) {
    EXPECT_LE(n, cap);
    out.resize(n);
  }
  return {rc, out};
}

std::uint64_t raw_size_of(const Bytes& stream) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | stream[8 + i];
  return v;
}

// Rows of fixed-width records: a counter, a name from a small set, a flag.
Bytes records() {
  Bytes v;
  const char* names[] = {"alpha", "bravo", "gamma", "delta"};
  for (int r = 0; r < 600; ++r) {
    char row[33];
    std::snprintf(row, sizeof row, "%08d|%-8s|%c|%010u\n", r * 7, names[r % 4], r % 3 ? 'Y' : 'N',
                  static_cast<unsigned>(r) * 2654435761u);
    v.insert(v.end(), row, row + 32);
  }
  return v;
}

// What the PNG transform hands over: the file's IHDR, then inflated scanlines
// (filter byte, then RGB pixels of a smooth gradient with a little noise).
Bytes png_scanlines(std::uint32_t width, std::uint32_t height) {
  Bytes v = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(width >> s));
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(height >> s));
  v.insert(v.end(), {8, 2, 0, 0, 0});
  v.insert(v.end(), {0x12, 0x34, 0x56, 0x78});  // chunk CRC, unchecked
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < height; ++y) {
    v.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const int noise = static_cast<int>(rng() % 2);
      v.push_back(static_cast<std::uint8_t>(x * 2 + noise));
      v.push_back(static_cast<std::uint8_t>(y * 3 + noise));
      v.push_back(static_cast<std::uint8_t>((x + y) + noise));
    }
  }
  return v;
}

Bytes licence_text(std::size_t cap) {
  Bytes v;
  for (const char* name : {"GPL-3", "Apache-2.0", "Artistic", "BSD", "LGPL-2.1", "MPL-2.0"}) {
    const Bytes part = read_prefix(std::string("/usr/share/common-licenses/") + name, cap);
    v.insert(v.end(), part.begin(), part.end());
    if (v.size() >= cap) break;
  }
  v.resize(std::min(v.size(), cap));
  return v;
}

struct RoundTrip {
  const char* name;
  Bytes (*make)();
  int level;
  bool expect_coded;
};

const RoundTrip kRoundTrips[] = {
    {"empty", [] { return Bytes{}; }, 6, false},
    {"one_byte", [] { return Bytes{'z'}; }, 6, false},
    {"one_zero_byte", [] { return Bytes{0}; }, 1, false},
    {"licence_text", [] { return licence_text(kFileCap); }, 6, true},  // the archive's level
    {"source_code", [] { return read_prefix("/usr/include/stdio.h", kFileCap); }, 2, true},
    {"binary", [] { return read_prefix("/usr/bin/ls", kFileCap); }, 1, true},
    {"random", [] { return random_bytes(6000, 11); }, 1, false},
    {"records", [] { return records(); }, 1, true},
    {"png_scanlines", [] { return png_scanlines(40, 60); }, 1, true},
    {"zeros", [] { return Bytes(20000, 0); }, 4, true},
};

class ZubCmRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ZubCmRoundTrip, DecodesToTheInput) {
  const RoundTrip& c = GetParam();
  const Bytes data = c.make();
  if (c.expect_coded) {
    ASSERT_GT(data.size(), 1000u) << "test data missing";
  }
  const Coded coded = compress(data, c.level);
  ASSERT_EQ(coded.rc, 0);
  ASSERT_GE(coded.stream.size(), 20u);
  EXPECT_EQ(0, std::memcmp(coded.stream.data(), "ZUCM", 4));
  EXPECT_EQ(coded.stream[4], 3);
  EXPECT_EQ(coded.stream[5], c.expect_coded ? 1 : 0);
  EXPECT_EQ(coded.stream[6], c.level);
  EXPECT_EQ(coded.stream[7], 0);
  EXPECT_EQ(raw_size_of(coded.stream), data.size());
  if (c.expect_coded) {
    EXPECT_LT(coded.stream.size(), data.size() / 2);
  } else {
    EXPECT_EQ(coded.stream.size(), data.size() + 20);
  }
  std::uint64_t announced = 0;
  EXPECT_EQ(zub_cm_decompressed_size(coded.stream.data(), coded.stream.size(), &announced), 0);
  EXPECT_EQ(announced, data.size());
  const Decoded back = decompress(coded.stream, data.size());
  ASSERT_EQ(back.rc, 0);
  EXPECT_TRUE(back.data == data);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ZubCmRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZubCm, EmptyInputIsABareHeader) {
  Bytes out(20, 0xAA);
  std::uint64_t n = 0;
  ASSERT_EQ(zub_cm_compress(nullptr, 0, out.data(), out.size(), &n, 6), 0);
  const Bytes expected = {'Z', 'U', 'C', 'M', 3, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(out, expected);
  std::uint64_t m = 99;
  EXPECT_EQ(zub_cm_decompress(out.data(), out.size(), nullptr, 0, &m), 0);
  EXPECT_EQ(m, 0u);
}

TEST(ZubCm, CrcMatchesZlib) {
  const Bytes text = licence_text(20000);
  ASSERT_FALSE(text.empty());
  const Coded coded = compress(text, 1);
  ASSERT_EQ(coded.rc, 0);
  const std::uint32_t field = coded.stream[16] | (coded.stream[17] << 8) |
                              (coded.stream[18] << 16) | (std::uint32_t{coded.stream[19]} << 24);
  EXPECT_EQ(field, ::crc32(0, text.data(), static_cast<uInt>(text.size())));
  EXPECT_EQ(zub_cm::crc32(text.data(), text.size()), field);
}

// BLAKE3 of streams from this build, kept so that any change in the model's
// numbers shows up: a change here breaks every stream already written.
TEST(ZubCm, GoldenStreams) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += "The quick brown fox " + std::to_string(i * 37 % 11) + " jumps over the lazy dog.\n";
  }
  struct Case {
    Bytes data;
    int level;
    int version;
    std::size_t size;
    const char* digest;
  };
  const Case cases[] = {
      {text_of(s), 6, 3, 85,
       "80f08c935c81981a222c6250b7d7fb49de058c60e5c201c176f5e5624f27d75a"},
      {text_of(s), 1, 3, 85,
       "41b1418832226edf7ed1f4c4ce0c77bad25d26fd081055b8e66a2af4253b72df"},
      {text_of(s), 1, 2, 94,
       "a37856485a69d5a6ab790a7f44fb5cc480909d91b40eb5c6194c1dabc7c84aba"},
      {text_of(s), 1, 1, 94,
       "ab1ef5551c1d92ee20c8d25e717797ee30c27fc79c46d0203724e40f0e215330"},
      {png_scanlines(16, 24), 1, 3, 528,
       "b0b2d4666f893c8090e3aa63de29b74919199dc5168de886c7e7d7da57f37fc7"},
      {records(), 2, 3, 3440,
       "6e3feff0aa6c3a45b2dd80f3271a38d5a0ae8278febb49d20a071cdbc46afe43"},
  };
  for (const Case& c : cases) {
    const Coded coded = compress(c.data, c.level, c.version);
    ASSERT_EQ(coded.rc, 0);
    const std::string digest = zub::blake3::to_hex(zub::blake3::hash(coded.stream));
    EXPECT_EQ(coded.stream.size(), c.size) << c.level << " " << c.version;
    EXPECT_EQ(digest, c.digest) << c.level << " " << c.version;
    EXPECT_EQ(decompress(coded.stream, c.data.size()).data, c.data);
  }
}

TEST(ZubCm, DeterministicAndLevelSpecific) {
  const Bytes text = licence_text(12000);
  const Coded a = compress(text, 1);
  const Coded b = compress(text, 1);
  const Coded c = compress(text, 2);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_NE(a.stream, c.stream);
  // the level comes from the header; another level's model cannot read it
  Bytes patched = c.stream;
  patched[6] = 1;
  EXPECT_EQ(decompress(patched, text.size()).rc, -2);
  EXPECT_EQ(decompress(c.stream, text.size()).data, text);
}

TEST(ZubCm, OlderVersionsDecodeOnlyWithTheirOwnSettings) {
  const Bytes data = png_scanlines(30, 40);
  for (int version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    const Coded coded = compress(data, 1, version);
    ASSERT_EQ(coded.rc, 0);
    EXPECT_EQ(coded.stream[4], version);
    EXPECT_EQ(coded.stream[5], 1);
    EXPECT_EQ(decompress(coded.stream, data.size()).data, data);
    for (int other = 1; other <= 3; ++other) {
      if (other == version) continue;
      Bytes patched = coded.stream;
      patched[4] = static_cast<std::uint8_t>(other);
      EXPECT_EQ(decompress(patched, data.size()).rc, -2) << other;
    }
  }
}

TEST(ZubCm, ImageContextsPayOnScanlines) {
  const Bytes data = png_scanlines(64, 64);
  const Coded with_images = compress(data, 1, 3);
  const Coded without = compress(data, 1, 1);
  ASSERT_EQ(with_images.rc, 0);
  ASSERT_EQ(without.rc, 0);
  EXPECT_LT(with_images.stream.size(), without.stream.size());
}

TEST(ZubCm, EveryHeaderByteIsChecked) {
  const Bytes text = licence_text(3000);
  const Coded coded = compress(text, 1);
  ASSERT_EQ(coded.rc, 0);
  ASSERT_EQ(coded.stream[5], 1);
  const std::uint64_t cap = text.size() + 100;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Bytes bad = coded.stream;
    bad[i] ^= 0xFF;
    int expected;
    if (i < 7) {
      expected = -1;
    } else if (i == 7) {
      expected = 0;
    } else if (i < 12) {
      expected = raw_size_of(bad) > cap ? -4 : -2;
    } else if (i < 16) {
      expected = -4;
    } else {
      expected = -2;
    }
    const Decoded d = decompress(bad, cap);
    EXPECT_EQ(d.rc, expected);
    if (expected == 0) {
      EXPECT_EQ(d.data, text);
    }
  }
}

TEST(ZubCm, HeaderRules) {
  const Bytes stream = compress(text_of("hello, hello, hello"), 3).stream;
  struct Case {
    const char* name;
    int at;
    std::uint8_t value;
  };
  const Case cases[] = {{"version 0", 4, 0}, {"version 4", 4, 4}, {"mode 2", 5, 2},
                        {"level 0", 6, 0},   {"level 10", 6, 10}, {"magic", 3, 'X'}};
  for (const Case& c : cases) {
    Bytes bad = stream;
    bad[c.at] = c.value;
    std::uint64_t size = 0;
    EXPECT_EQ(zub_cm_decompressed_size(bad.data(), bad.size(), &size), -1) << c.name;
    EXPECT_EQ(decompress(bad, 100).rc, -1) << c.name;
  }
  std::uint64_t size = 0;
  EXPECT_EQ(zub_cm_decompressed_size(stream.data(), 19, &size), -1);
  EXPECT_EQ(decompress(Bytes(stream.begin(), stream.begin() + 19), 100).rc, -1);
  EXPECT_EQ(zub_cm_decompressed_size(nullptr, 20, &size), -5);
  EXPECT_EQ(zub_cm_decompressed_size(stream.data(), stream.size(), nullptr), -5);
  // the announced size is reported unchecked, upper half included
  Bytes huge = stream;
  huge[12] = 1;
  ASSERT_EQ(zub_cm_decompressed_size(huge.data(), huge.size(), &size), 0);
  EXPECT_EQ(size, (std::uint64_t{1} << 32) + 19);
}

TEST(ZubCm, StoredPayloads) {
  const Bytes data = random_bytes(5000, 21);
  const Coded coded = compress(data, 1);
  ASSERT_EQ(coded.rc, 0);
  ASSERT_EQ(coded.stream[5], 0);
  ASSERT_EQ(coded.stream.size(), data.size() + 20);
  // one byte short fails; extra bytes after the payload do not matter
  const Bytes short_by_one(coded.stream.begin(), coded.stream.end() - 1);
  EXPECT_EQ(decompress(short_by_one, data.size()).rc, -2);
  Bytes longer = coded.stream;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(decompress(longer, data.size()).data, data);
  Bytes flipped = coded.stream;
  flipped[2500] ^= 1;
  EXPECT_EQ(decompress(flipped, data.size()).rc, -2);
}

TEST(ZubCm, CodedPayloadDamage) {
  const Bytes text = licence_text(6000);
  const Coded coded = compress(text, 1);
  ASSERT_EQ(coded.rc, 0);
  ASSERT_EQ(coded.stream[5], 1);
  // cut short: the missing bytes read as zeros and the CRC catches it
  for (const std::size_t keep : {std::size_t{20}, std::size_t{21}, coded.stream.size() / 2,
                                 coded.stream.size() - 1}) {
    const Bytes cut(coded.stream.begin(), coded.stream.begin() + static_cast<long>(keep));
    EXPECT_EQ(decompress(cut, text.size()).rc, -2) << keep;
  }
  Bytes longer = coded.stream;
  longer.insert(longer.end(), 64, 0x5A);
  EXPECT_EQ(decompress(longer, text.size()).data, text);
  // damage anywhere in the payload: a clean failure, never a crash
  std::mt19937 rng(5);
  for (int i = 0; i < 12; ++i) {
    Bytes bad = coded.stream;
    const std::size_t at = 20 + rng() % (bad.size() - 20);
    bad[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    EXPECT_EQ(decompress(bad, text.size()).rc, -2) << at;
  }
}

// A coded header over a payload the test chooses.
Bytes coded_stream(std::uint64_t raw_size, int level, const Bytes& payload) {
  Bytes s = {'Z', 'U', 'C', 'M', 3, 1, static_cast<std::uint8_t>(level), 0};
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<std::uint8_t>(raw_size >> (8 * i)));
  s.insert(s.end(), {0x12, 0x34, 0x56, 0x78});
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// An output area of `bytes` that costs nothing until written, filled with a
// mark where the test looks.
struct Untouched {
  explicit Untouched(std::size_t bytes) : size(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Untouched() {
    if (base) ::munmap(base, size);
  }
  std::uint8_t* base;
  std::size_t size;
};

// The most compressible inputs still need a payload within the bound that the
// reader checks before it builds its model.
TEST(ZubCm, CodedPayloadsRespectTheShortestCoding) {
  for (const std::size_t n : {std::size_t{1000}, std::size_t{64} << 10, std::size_t{256} << 10}) {
    const Bytes zeros(n, 0);
    const Coded coded = compress(zeros, 1);
    ASSERT_EQ(coded.rc, 0);
    ASSERT_EQ(coded.stream[5], 1);
    const std::uint64_t payload = coded.stream.size() - zub_cm::kHeaderSize;
    EXPECT_GE(payload, zub_cm::min_coded_payload(n)) << n;
    EXPECT_EQ(decompress(coded.stream, n).data, zeros);
  }
  EXPECT_EQ(zub_cm::min_coded_payload(0), 0u);
  EXPECT_EQ(zub_cm::min_coded_payload(1), 1u);
  EXPECT_EQ(zub_cm::min_coded_payload(8192), 1u);
  EXPECT_EQ(zub_cm::min_coded_payload(8193), 2u);
}

// A few payload bytes claiming a huge output: refused at once, or after at most
// the output that the bytes can code, never by decoding zeros to the end.
TEST(ZubCm, DecodeBombsStopEarly) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  Untouched out(gib);
  ASSERT_NE(out.base, nullptr);
  std::uint64_t n = 0;
  // 1 GiB at memory level 9 from four bytes: refused before any model or output
  out.base[0] = 0xAA;
  const Bytes tiny = coded_stream(gib, 9, {1, 2, 3, 4});
  EXPECT_EQ(zub_cm_decompress(tiny.data(), tiny.size(), out.base, gib, &n), -2);
  EXPECT_EQ(out.base[0], 0xAA);
  // one byte short of the shortest coding: refused the same way
  const std::uint64_t claim = 16u << 20;
  const Bytes short_payload = coded_stream(claim, 6, random_bytes(zub_cm::min_coded_payload(claim) - 1, 3));
  EXPECT_EQ(zub_cm_decompress(short_payload.data(), short_payload.size(), out.base, gib, &n), -2);
  EXPECT_EQ(out.base[0], 0xAA);
  // long enough to be decoded, but it runs out long before the claim
  const Bytes payload = random_bytes(zub_cm::min_coded_payload(claim), 4);
  const Bytes bomb = coded_stream(claim, 6, payload);
  // 5678 raw bytes per byte read is what the coder can reach (zub_cm_internal.h)
  const std::uint64_t reach = (payload.size() + 8) * 5678;
  ASSERT_LT(reach, claim);
  out.base[reach] = 0xAA;
  out.base[claim - 1] = 0xAA;
  EXPECT_EQ(zub_cm_decompress(bomb.data(), bomb.size(), out.base, gib, &n), -2);
  EXPECT_EQ(out.base[reach], 0xAA);
  EXPECT_EQ(out.base[claim - 1], 0xAA);
}

TEST(ZubCm, CapacityChecks) {
  const Bytes text = licence_text(4000);
  const Coded coded = compress(text, 1);
  ASSERT_EQ(coded.rc, 0);
  EXPECT_EQ(decompress(coded.stream, text.size() - 1).rc, -4);
  EXPECT_EQ(decompress(coded.stream, 0).rc, -4);
  // a raw size of 4 GiB or more is refused whatever the capacity claims
  Bytes huge = coded.stream;
  huge[12] = 1;
  std::uint8_t one = 0;
  std::uint64_t n = 0;
  EXPECT_EQ(zub_cm_decompress(huge.data(), huge.size(), &one, ~std::uint64_t{0}, &n), -4);

  Bytes out(100);
  EXPECT_EQ(zub_cm_compress(text.data(), text.size(), out.data(), 19, &n, 6), -4);
  // a buffer too small for the coded payload and for the stored one
  EXPECT_EQ(zub_cm_compress(text.data(), text.size(), out.data(), out.size(), &n, 1), -4);
  // just big enough for the coded payload
  Bytes exact(coded.stream.size());
  ASSERT_EQ(zub_cm_compress(text.data(), text.size(), exact.data(), exact.size(), &n, 1), 0);
  EXPECT_EQ(exact, coded.stream);
  // a buffer one byte shorter falls back to storing, which does not fit
  EXPECT_EQ(zub_cm_compress(text.data(), text.size(), exact.data(), exact.size() - 1, &n, 1), -4);
}

TEST(ZubCm, ArgumentChecks) {
  const Bytes in = text_of("abc");
  Bytes out(64);
  std::uint64_t n = 0;
  EXPECT_EQ(zub_cm_compress(in.data(), in.size(), out.data(), out.size(), &n, 0), -5);
  EXPECT_EQ(zub_cm_compress(in.data(), in.size(), out.data(), out.size(), &n, 10), -5);
  EXPECT_EQ(zub_cm_compress(in.data(), std::uint64_t{1} << 32, out.data(), out.size(), &n, 6), -5);
  EXPECT_EQ(zub_cm_compress(nullptr, 3, out.data(), out.size(), &n, 6), -5);
  EXPECT_EQ(zub_cm_compress(in.data(), in.size(), nullptr, out.size(), &n, 6), -5);
  EXPECT_EQ(zub_cm_compress(in.data(), in.size(), out.data(), out.size(), nullptr, 6), -5);
  // argument checks come before the capacity check
  EXPECT_EQ(zub_cm_compress(in.data(), in.size(), out.data(), 5, &n, 0), -5);
  EXPECT_EQ(zub_cm_bound(0), 20u);
  EXPECT_EQ(zub_cm_bound(1000), 1020u);

  ASSERT_EQ(zub_cm_compress(in.data(), in.size(), out.data(), out.size(), &n, 1), 0);
  std::uint64_t m = 0;
  EXPECT_EQ(zub_cm_decompress(out.data(), n, out.data() + 32, 3, nullptr), -5);
  EXPECT_EQ(zub_cm_decompress(nullptr, n, out.data() + 32, 3, &m), -5);
  EXPECT_EQ(zub_cm_decompress(out.data(), n, nullptr, 3, &m), -5);
  EXPECT_EQ(zub_cm_decompress(out.data(), n, nullptr, 0, &m), -4);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own reservations need the address space
TEST(ZubCm, LargestLevelRoundTrips) {
  const Bytes text = licence_text(3000);
  const Coded coded = compress(text, 9);
  ASSERT_EQ(coded.rc, 0);
  EXPECT_EQ(coded.stream[6], 9);
  EXPECT_EQ(decompress(coded.stream, text.size()).data, text);
}

// Both directions under an address space too small for a level 6 model
// (about 259 MiB); exits with 3 when both report -3.
[[noreturn]] void code_without_memory(const Bytes& text, const Bytes& stream) {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 128u << 20;
  ::setrlimit(RLIMIT_AS, &limit);
  Bytes out(zub_cm_bound(text.size()));
  std::uint64_t n = 0;
  const int c = zub_cm_compress(text.data(), text.size(), out.data(), out.size(), &n, 6);
  const int d = zub_cm_decompress(stream.data(), stream.size(), out.data(), out.size(), &n);
  std::_Exit(c == -3 && d == -3 ? 3 : 1);
}

TEST(ZubCmDeathTest, ModelThatCannotBeAllocatedReturnsMinus3) {
  const Bytes text = licence_text(3000);
  const Coded coded = compress(text, 6);
  ASSERT_EQ(coded.rc, 0);
  EXPECT_EXIT(code_without_memory(text, coded.stream), ::testing::ExitedWithCode(3), "");
}
#endif

TEST(ZubCm, ThreadsShareOnlyTheConstantTables) {
  const Bytes text = licence_text(6000);
  std::vector<Bytes> streams(4);
  std::vector<std::thread> threads;
  for (auto& s : streams) {
    threads.emplace_back([&text, &s] { s = compress(text, 1).stream; });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : streams) EXPECT_EQ(s, streams[0]);
  EXPECT_EQ(decompress(streams[0], text.size()).data, text);
}

// The fuzzer's seeds and any past crashes: sound seeds decode, the rest fail
// with a code.
TEST(ZubCm, ReplaysTheFuzzCorpus) {
  int seen = 0;
  // beside this source file, whatever folder the test runs in
  const auto corpus = std::filesystem::path(__FILE__).parent_path() / "testdata" / "zub_cm";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Bytes stream = read_prefix(entry.path().string(), 1 << 20);
    std::uint64_t raw = 0;
    const int size_rc = zub_cm_decompressed_size(stream.data(), stream.size(), &raw);
    const bool sound = name.rfind("crash-", 0) != 0;
    if (sound) {
      ASSERT_EQ(size_rc, 0);
    }
    ++seen;
    if (size_rc != 0) continue;
    const Decoded d = decompress(stream, std::min<std::uint64_t>(raw, 1 << 16));
    if (sound) {
      EXPECT_EQ(d.rc, 0);
      EXPECT_EQ(d.data.size(), raw);
    } else {
      EXPECT_TRUE(d.rc == 0 || d.rc == -2 || d.rc == -4) << d.rc;
    }
  }
  EXPECT_GE(seen, 6);
}

}  // namespace
