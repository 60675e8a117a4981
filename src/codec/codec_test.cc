/*
 * Tests the codec table and every codec's round trip, including refusal of a recorded length one
 * byte off. Through the shell, in a temporary folder, it also checks that the zstd and xz
 * command-line tools read what these codecs write and that the decoders read what those tools
 * write. It checks the exact message and kind of each error on damaged streams, that an XzEncoder
 * fed in pieces matches compress of the whole, zstd_frame's one-byte overshoot, and the checks on
 * engine streams. The tool tests need zstd and xz on the path, and some tests read files from the
 * system's /usr tree.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "util/platform.h"

namespace codec {
namespace {

zub::Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields empty bytes rather than an error; sample_text relies on
  // this for its fallback.
  return zub::Bytes(std::istreambuf_iterator<char>(f), {});
}
void write_bytes(const std::string& path, zub::ByteView b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A private folder for the command-line tools' files, removed afterwards.
class ToolDir {
 public:
  ToolDir() {
    auto& p = zub::platform::current();
    dir_ = p.make_temp_dir(p.temp_dir(), "zub-codec-test-").value();
  }
  // Removes the folder and all it holds through the shell.
  ~ToolDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Runs a shell command that must succeed.
  void sh(const std::string& cmd) const { EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  // Runs a shell command; returns its standard output.
  std::string run(const std::string& cmd) const {
    const std::string out = path("stdout");
    // Standard error goes to the same file as standard output, so the returned text holds both.
    // Each call overwrites the file.
    EXPECT_EQ(std::system(("(" + cmd + ") > '" + out + "' 2>&1").c_str()), 0) << cmd;
    const zub::Bytes b = read_bytes(out);
    return std::string(b.begin(), b.end());
  }

 private:
  std::string dir_;
};

// Real text from the system's documentation, and bytes that do not compress.
zub::Bytes sample_text() {
  zub::Bytes b = read_bytes("/usr/share/common-licenses/GPL-3");
  // Without that file the tests still get 100000 compressible bytes.
  if (b.empty()) b.assign(100000, 'a');
  return b;
}
zub::Bytes random_bytes(std::size_t n) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  zub::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::vector<std::uint8_t> ids_under_test() { return {kStore, kZstd, kLzma2, kCm}; }

TEST(Codec, TableInIdOrder) {
  const auto t = codecs();
  ASSERT_EQ(t.size(), 4u);
  const char* names[] = {"store", "zstd", "lzma2", "cm"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t[i].id, i);
    EXPECT_EQ(t[i].name, names[i]);
    EXPECT_EQ(t[i].since, 1);
  }
}

TEST(Codec, EveryCodecRoundTrips) {
  // Small inputs: the context-mixing codec is slow under the sanitizers.
  zub::Bytes text = sample_text();
  text.resize(std::min<std::size_t>(text.size(), 12000));
  const std::vector<zub::Bytes> inputs = {{}, {42}, text, random_bytes(5000)};
  for (const std::uint8_t id : ids_under_test()) {
    for (const auto& in : inputs) {
      // Each engine call sets up its whole model: two inputs cover it.
      if (id == kCm && in.size() == 1) continue;
      if (id == kCm && in.size() == 5000) continue;
      auto stored = compress(id, in);
      ASSERT_TRUE(stored.ok()) << int(id) << ": " << stored.error().message();
      if (id == kStore) {
        // Only store promises a stored length equal to the raw length.
        EXPECT_EQ(stored->size(), in.size());
      }
      auto back = decompress(id, *stored, in.size());
      ASSERT_TRUE(back.ok()) << int(id) << ": " << back.error().message();
      EXPECT_EQ(*back, in) << int(id);
      // The recorded length is what counts: one more or one less is refused.
      for (const std::uint64_t wrong : {std::uint64_t{in.size()} + 1, std::uint64_t{in.size()} - 1}) {
        // For the empty input, size - 1 would wrap to the largest uint64_t, so both wrong lengths
        // are skipped.
        if (in.empty()) continue;
        auto bad = decompress(id, *stored, wrong);
        ASSERT_FALSE(bad.ok()) << int(id);
        // The engine reports a length mismatch with its own message rather than the generic one.
        if (id != kCm) {
          EXPECT_EQ(bad.error().message(), "block decoded to the wrong size") << int(id);
        }
      }
    }
  }
}

TEST(Codec, StandardToolsReadWhatWeWrite) {
  ToolDir dir;
  const zub::Bytes text = sample_text();

  write_bytes(dir.path("b.zst"), compress(kZstd, text).value());
  // The verbose listing of zstd must show exactly one frame.
  const std::string listing = dir.run("zstd -lv '" + dir.path("b.zst") + "'");
  EXPECT_NE(listing.find("# Zstandard Frames: 1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Decompressed Size: "), std::string::npos) << listing;  // content size present
  EXPECT_EQ(listing.find("XXH64"), std::string::npos) << listing;                // no checksum
  dir.sh("zstd -q -d -c '" + dir.path("b.zst") + "' > '" + dir.path("b.out") + "'");
  EXPECT_EQ(read_bytes(dir.path("b.out")), text);

  write_bytes(dir.path("c.xz"), compress(kLzma2, text).value());
  const std::string robot = dir.run("xz --robot -lvv '" + dir.path("c.xz") + "'");
  std::istringstream lines(robot);
  int streams = 0;
  for (std::string line; std::getline(lines, line);) {
    // In xz's robot listing, every stream line must name CRC64 and every block line must carry an
    // LZMA2 filter chain.
    if (line.rfind("stream\t", 0) == 0) {
      ++streams;
      EXPECT_NE(line.find("\tCRC64\t"), std::string::npos) << line;
    }
    if (line.rfind("block\t", 0) == 0) {
      EXPECT_NE(line.find("--lzma2="), std::string::npos) << line;
    }
  }
  EXPECT_EQ(streams, 1);
  dir.sh("xz -d -c '" + dir.path("c.xz") + "' > '" + dir.path("c.out") + "'");
  EXPECT_EQ(read_bytes(dir.path("c.out")), text);
}

TEST(Codec, WeReadWhatStandardToolsWrite) {
  ToolDir dir;
  const zub::Bytes text = sample_text();
  write_bytes(dir.path("in"), text);
  // The decoders must also accept frames that carry a checksum (zstd's default, used at level 19)
  // and an xz preset other than their own.
  dir.sh("zstd -q -3 --no-check -c '" + dir.path("in") + "' > '" + dir.path("in.zst") + "'");
  dir.sh("zstd -q -19 -c '" + dir.path("in") + "' > '" + dir.path("in.chk.zst") + "'");
  dir.sh("xz -6 -c '" + dir.path("in") + "' > '" + dir.path("in.xz") + "'");
  for (const auto& [id, file] : {std::pair{kZstd, "in.zst"}, {kZstd, "in.chk.zst"}, {kLzma2, "in.xz"}}) {
    auto back = decompress(id, read_bytes(dir.path(file)), text.size());
    ASSERT_TRUE(back.ok()) << file << ": " << back.error().message();
    EXPECT_EQ(*back, text) << file;
  }
}

TEST(Codec, DamagedStreamsAreRefused) {
  const zub::Bytes text = sample_text();
  const zub::Bytes zst = compress(kZstd, text).value();
  const zub::Bytes xz = compress(kLzma2, text).value();
  auto with = [](zub::Bytes b, const std::function<void(zub::Bytes&)>& f) {
    f(b);
    return b;
  };
  struct Case {
    const char* what;
    std::uint8_t id;
    zub::Bytes stored;
    std::string want;
    zub::ErrorKind kind = zub::ErrorKind::InvalidData;
  };
  // Each case gives the exact message and kind expected, with the kind defaulting to invalid data.
  // The "store length" case stores 5 bytes against the text's length.
  const std::vector<Case> cases = {
      {"store length", kStore, zub::Bytes(5), "block decoded to the wrong size"},
      {"zstd trailing byte", kZstd, with(zst, [](auto& b) { b.push_back(0); }), "unexpected bytes after the zstd frame"},
      {"zstd two frames", kZstd, with(zst, [&](auto& b) { b.insert(b.end(), zst.begin(), zst.end()); }),
       "unexpected bytes after the zstd frame"},
      {"zstd cut short", kZstd, with(zst, [](auto& b) { b.resize(b.size() / 2); }),
       "Src size is incorrect", zub::ErrorKind::UnexpectedEof},
      {"zstd garbage", kZstd, zub::Bytes{1, 2, 3, 4, 5, 6, 7, 8}, "Unknown frame descriptor"},
      {"xz trailing byte", kLzma2, with(xz, [](auto& b) { b.push_back(0); }), "corrupt xz stream"},
      {"xz two streams", kLzma2, with(xz, [&](auto& b) { b.insert(b.end(), xz.begin(), xz.end()); }),
       "corrupt xz stream"},
      {"xz cut short", kLzma2, with(xz, [](auto& b) { b.resize(b.size() / 2); }), "premature eof",
       zub::ErrorKind::UnexpectedEof},
      {"xz garbage", kLzma2, zub::Bytes(64, 'x'), "stream/file format not recognized"},
      {"xz damaged", kLzma2, with(xz, [](auto& b) { b[b.size() / 2] ^= 0x55; }), "lzma data error"},
  };
  for (const Case& c : cases) {
    const auto got = decompress(c.id, c.stored, text.size());
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
  }
}

// Real text and code fed in pieces of every size give the stream of all of it
// at once, byte for byte: a block's LZMA2 may begin before the block is full.
TEST(Codec, XzOfPiecesIsTheXzOfTheWhole) {
  zub::Bytes data;
  // Headers and a binary mix text and machine code, and together they must pass 100000 bytes.
  for (const char* path : {"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/include/unistd.h", "/usr/bin/ls"}) {
    const zub::Bytes b = read_bytes(path);
    data.insert(data.end(), b.begin(), b.end());
  }
  ASSERT_GT(data.size(), 100'000u);
  const zub::Bytes whole = *compress(kLzma2, data);
  std::mt19937 rng(7);
  // For limits of 65536 and 400000 a piece may be empty, which tests empty feeds. With a limit of
  // 1 each piece is at least one byte, so the loop always advances.
  for (const std::size_t most : {1ul, 65'536ul, 400'000ul}) {
    XzEncoder e;
    std::size_t at = 0;
    // The final piece, at most `most` bytes or whatever is left after the early break, goes to
    // finish.
    while (data.size() - at > most) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(most == 1 ? 1 : 0, most)(rng);
      ASSERT_TRUE(e.feed(zub::ByteView(data).subspan(at, n)).ok());
      at += n;
      if (most == 1 && at > 3000) break;  // byte by byte only for a start
    }
    const auto out = e.finish(zub::ByteView(data).subspan(at));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, whole) << "pieces of at most " << most;
  }
  // An encoder that gets no input at all must give the same stream as compressing nothing.
  XzEncoder empty;
  EXPECT_EQ(*empty.finish({}), *compress(kLzma2, {}));
}

TEST(Codec, ZstdFrameReturnsAtMostOneByteTooMany) {
  const zub::Bytes text = sample_text();
  const zub::Bytes zst = compress(kZstd, text).value();
  // With a claim of 100 bytes, decoding stops once the output passes the claim, so the result is
  // 101 bytes: raw_length + 1.
  const auto got = zstd_frame(zst, 100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 101u);
}

TEST(Codec, EngineStreamsAreChecked) {
  zub::Bytes text = sample_text();
  text.resize(std::min<std::size_t>(text.size(), 6000));
  const zub::Bytes cm = compress(kCm, text).value();
  auto bad_magic = cm;
  // Flipping one bit of the first byte must be reported as a bad stream, not as corruption.
  bad_magic[0] ^= 1;
  EXPECT_EQ(decompress(kCm, bad_magic, text.size()).error().message(), "not a valid engine stream");
  // Claiming one byte more than the stream holds must be caught as a size mismatch.
  EXPECT_EQ(decompress(kCm, cm, text.size() + 1).error().message(), "engine stream has an unexpected size");
  auto flipped = cm;
  // A bit flipped in the middle must be caught by the stream's checksum.
  flipped[flipped.size() / 2] ^= 0x10;
  const auto got = decompress(kCm, flipped, text.size());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "engine stream is corrupt (checksum mismatch)");
}

}  // namespace
}  // namespace codec
