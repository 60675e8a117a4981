// The container bytes of real files and of zlib-made streams must never change
// for the same input: stored archives hold them. The digests below were taken
// from the encoder before its speed work; a file that is missing here or whose
// contents differ from the recorded ones is passed over.
//
// BRINDLET_GOLDEN_RECORD=1 prints the table anew (for a deliberate format
// change only).
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brindlet/container_processor.h"
#include "brindlet/testing.h"
#include "util/blake3.h"

namespace brindlet {
namespace {

using testing::VecSink;

// As the transform entry drives a processor: 1 MiB pieces, then finishing calls.
zub::Bytes drive(ProcessBuffer& p, zub::ByteView data) {
  VecSink sink;
  while (!data.empty()) {
    const zub::ByteView piece = data.first(std::min<std::size_t>(data.size(), 1 << 20));
    data = data.subspan(piece.size());
    auto r = p.process_buffer(piece, false, sink, 1 << 20);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
  }
  while (true) {
    auto r = p.process_buffer({}, true, sink, UINT64_MAX);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || *r) break;
  }
  return std::move(sink.bytes);
}

std::string hex(zub::ByteView b) { return zub::blake3::to_hex(zub::blake3::hash(b)).substr(0, 32); }

struct Golden {
  const char* name;       // a path, or the name of a made input
  const char* input;      // digest prefix of the input
  const char* container;  // digest prefix of its container
};

// Text that compresses like prose and source code, the same on every machine.
zub::Bytes made_text(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"the ", "archive ", "stream ", "block ", "of ", "and ", "int ", "return ",
                                "(void)", "{\n", "}\n", "static ", "const ", "char *", "0x1F", "  ",
                                "buffer", "->next", ";\n", "if (", "while ", "deflate", "=", "+= 1"};
  zub::Bytes out;
  std::uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 24];
    while (*w && out.size() < n) out.push_back(static_cast<std::uint8_t>(*w++));
    if (((x >> 8) & 63) == 0) out.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  return out;
}

// The made inputs: zlib streams of several levels, memory levels, strategies and
// windows between plain bytes, and one stream longer than a piece.
std::vector<std::pair<std::string, zub::Bytes>> made_inputs() {
  std::vector<std::pair<std::string, zub::Bytes>> v;
  const struct {
    int level, mem, strategy, window;
  } settings[] = {{1, 8, Z_DEFAULT_STRATEGY, 15}, {3, 8, Z_DEFAULT_STRATEGY, 15}, {4, 8, Z_DEFAULT_STRATEGY, 15},
                  {6, 8, Z_DEFAULT_STRATEGY, 15}, {9, 9, Z_DEFAULT_STRATEGY, 15}, {6, 8, Z_FILTERED, 15},
                  {6, 8, Z_RLE, 15},              {6, 8, Z_HUFFMAN_ONLY, 15},    {6, 4, Z_DEFAULT_STRATEGY, 12},
                  {9, 1, Z_DEFAULT_STRATEGY, 10}};
  int i = 0;
  for (const auto& s : settings) {
    const zub::Bytes text = made_text(60000 + 7000 * i, 77 + i);
    zub::Bytes file = made_text(300, 5);
    const zub::Bytes z = testing::deflate_zlib(text, s.level, s.mem, s.strategy, s.window);
    file.insert(file.end(), z.begin(), z.end());
    v.emplace_back("zlib-" + std::to_string(i++), std::move(file));
  }
  zub::Bytes big = made_text(2500, 9);
  const zub::Bytes z = testing::deflate_zlib(made_text(3 << 19, 3), 6, 8, Z_DEFAULT_STRATEGY, 15);
  big.insert(big.end(), z.begin(), z.end());
  v.emplace_back("zlib-long", std::move(big));
  return v;
}

// clang-format off
const Golden kGolden[] = {
#include "brindlet/testdata/container_golden.inc"
};
// clang-format on

TEST(ContainerGolden, BytesStayTheSame) {
  if (std::getenv("BRINDLET_GOLDEN_RECORD")) {
    auto record = [](const std::string& name, const zub::Bytes& in) {
      BrindletContainerProcessor e{ContainerConfig{}};
      const zub::Bytes c = drive(e, in);
      std::printf("{\"%s\", \"%s\", \"%s\"},\n", name.c_str(), hex(in).c_str(), hex(c).c_str());
    };
    for (const auto& [name, in] : made_inputs()) record(name, in);
    const char* list = std::getenv("BRINDLET_GOLDEN_RECORD");
    for (const std::string& path : {std::string(list)}) {
      FILE* f = std::fopen(path.c_str(), "r");
      if (!f) continue;
      char line[4096];
      while (std::fgets(line, sizeof line, f)) {
        std::string p(line);
        while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
        if (!p.empty()) record(p, testing::read_file(p));
      }
      std::fclose(f);
    }
    GTEST_SKIP() << "recorded";
  }
  std::vector<std::pair<std::string, zub::Bytes>> made = made_inputs();
  std::size_t checked = 0, real = 0;
  for (const Golden& g : kGolden) {
    zub::Bytes in;
    bool found = false;
    for (auto& [name, bytes] : made) {
      if (name == g.name) {
        in = bytes;
        found = true;
      }
    }
    if (!found) {
      in = testing::read_file(g.name);
      if (in.empty() || hex(in) != g.input) continue;
      ++real;
    }
    ASSERT_EQ(hex(in), g.input) << g.name;
    BrindletContainerProcessor e{ContainerConfig{}};
    const zub::Bytes c = drive(e, in);
    EXPECT_EQ(hex(c), g.container) << g.name;
    RecreateContainerProcessor d;
    EXPECT_TRUE(drive(d, c) == in) << g.name;
    ++checked;
  }
  EXPECT_GE(checked, made.size());
  std::printf("golden containers checked: %zu (%zu real files)\n", checked, real);
}

}  // namespace
}  // namespace brindlet
