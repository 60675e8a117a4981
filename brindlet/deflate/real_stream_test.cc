// Real DEFLATE streams that nobody here wrote: Python's zlib over a range of
// settings, gzip and pigz at every level, and Debian's own .gz files and PNG
// icons. Every stream the reader accepts must inflate as zlib inflates it and be
// written back bit for bit.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "brindlet/deflate/huffman_calc.h"
#include "brindlet/testing.h"

namespace brindlet {
namespace {

using testing::inflate_raw;
using testing::parse_stream;
using testing::write_stream;

// Writes the inputs and Python zlib's raw streams into dir; one line per stream.
const char* kMakeStreams = R"PY(
import glob, gzip, os, random, sys, zlib
out = sys.argv[1]
text = b''
for p in sorted(glob.glob('/usr/share/man/man1/*.gz'))[:60]:
    try:
        text += gzip.open(p).read()
    except Exception:
        pass
    if len(text) > 200000:
        break
text = text[:200000]
binary = open('/bin/ls', 'rb').read()[:200000]
rng = random.Random(7)
mixed = bytearray()
while len(mixed) < 150000:
    if rng.random() < 0.5:
        mixed += rng.randbytes(rng.randint(1, 300))
    else:
        start = rng.randint(0, max(0, len(mixed) - 1))
        mixed += mixed[start:start + rng.randint(3, 400)] or b'ab'
inputs = {'text': text, 'bin': binary, 'mixed': bytes(mixed), 'rep': b'abcabcabd' * 20000}
for name, data in inputs.items():
    open(os.path.join(out, name + '.in'), 'wb').write(data)
combos = []
for level in range(10):
    for name in inputs:
        combos.append((level, 15, 8, 0, name))
for level in (1, 6, 9):
    for w in (9, 10, 12):
        for name in ('text', 'mixed'):
            combos.append((level, w, 8, 0, name))
    for m in (1, 4, 9):
        for name in ('text', 'bin'):
            combos.append((level, 15, m, 0, name))
    for s in (1, 2, 3, 4):
        for name in ('text', 'mixed'):
            combos.append((level, 15, 8, s, name))
for level, w, m, s, name in combos:
    c = zlib.compressobj(level, zlib.DEFLATED, -w, m, s)
    raw = c.compress(inputs[name]) + c.flush()
    fn = 'zlib-l%d-w%d-m%d-s%d-%s.raw' % (level, w, m, s, name)
    open(os.path.join(out, fn), 'wb').write(raw)
    print(fn)
)PY";

// One stream under test; zlib_made is set only for the raw files written by the Python script, the
// gzip and pigz streams leaving it false.
struct Stream {
  std::string name;
  zub::Bytes deflate;  // the raw stream, possibly followed by a trailer
  bool zlib_made = false;
};

// Builds every stream once for the whole suite and shares them through static pointers, which
// TearDownTestSuite deletes.
class RealStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string d = dir_->path();
    testing::write_file(d + "/make.py", zub::as_bytes(kMakeStreams));
    // The script writes the inputs and 100 raw streams into the directory: 40 at every level with
    // default settings, and 60 varying window, memory level and strategy at levels 1, 6 and 9.
    ASSERT_EQ(testing::run("/usr/bin/python3 " + d + "/make.py " + d + " > " + d + "/list.txt"), 0);
    streams_ = new std::vector<Stream>();
    std::vector<std::string> raws;
    testing::find_files(d, ".raw", raws);
    // Each name is the file name relative to the directory, the path and its slash cut off.
    for (const std::string& p : raws) streams_->push_back({p.substr(d.size() + 1), testing::read_file(p), true});
    // Only text, bin and mixed are compressed with the tools, and any tool run that exits nonzero
    // is skipped rather than failing the suite.
    for (const std::string tool : {"gzip", "pigz"}) {
      for (int level = 1; level <= 9; ++level) {
        for (const std::string input : {"text", "bin", "mixed"}) {
          const std::string out = d + "/" + tool + std::to_string(level) + input + ".gz";
          if (testing::run(tool + " -" + std::to_string(level) + " -n -c " + d + "/" + input + ".in > " + out) != 0) {
            continue;
          }
          const zub::Bytes gz = testing::read_file(out);
          // The gzip wrapper is stripped to the deflate data, which is copied into the stream's
          // own bytes before gz goes out of scope.
          const zub::ByteView data = testing::gzip_deflate_data(gz);
          streams_->push_back({tool + "-" + std::to_string(level) + "-" + input, zub::Bytes(data.begin(), data.end())});
        }
      }
    }
  }
  static void TearDownTestSuite() {
    delete streams_;
    delete dir_;
  }
  static testing::TempDir* dir_;
  static std::vector<Stream>* streams_;
};

testing::TempDir* RealStreams::dir_ = nullptr;
std::vector<Stream>* RealStreams::streams_ = nullptr;

// Parses, compares with zlib's inflate and rewrites; false when the reader refused.
bool check_round_trip(const std::string& name, zub::ByteView data, std::string* refusal = nullptr) {
  // zlib inflates first, so its output and the number of bytes it consumed are at hand whatever
  // the reader does.
  std::size_t zlib_consumed = 0;
  const auto inflated = inflate_raw(data, &zlib_consumed);
  const auto parsed = parse_stream(data);
  if (!parsed.ok()) {
    // A refusal is passed back only as the exit code's name; the caller decides whether refusing
    // is a failure.
    if (refusal) *refusal = exit_code_name(parsed.error().exit_code());
    return false;
  }
  EXPECT_TRUE(inflated.has_value()) << name << ": accepted what zlib refuses";
  // Accepting what zlib refuses is already recorded as a failure, and there is nothing left to
  // compare against.
  if (!inflated) return true;
  EXPECT_EQ(parsed->plain_text.data, *inflated) << name;
  // Bytes after the end of the deflate data, such as a gzip trailer, must not be counted as
  // consumed.
  EXPECT_EQ(parsed->compressed_size, zlib_consumed) << name;
  const auto rewritten = write_stream(parsed->blocks);
  EXPECT_TRUE(rewritten.ok()) << name;
  if (rewritten.ok()) {
    // The size check comes first, so std::equal never reads past data; the rewritten bytes must
    // equal the stream's own prefix bit for bit.
    EXPECT_TRUE(rewritten->size() == parsed->compressed_size &&
                std::equal(rewritten->begin(), rewritten->end(), data.begin()))
        << name << ": rewritten stream differs";
  }
  return true;
}

TEST_F(RealStreams, MadeStreamsParseInflateAndRewriteExactly) {
  // 100 script streams plus at most 54 tool streams: more than 150 needs at least 51 of the gzip
  // and pigz runs to have succeeded.
  ASSERT_GT(streams_->size(), 150u);
  for (const Stream& s : *streams_) {
    std::string why;
    EXPECT_TRUE(check_round_trip(s.name, s.deflate, &why)) << s.name << " refused: " << why;
  }
}

// The tree construction gives, for each dynamic block of a zlib-made stream, the
// code lengths zlib wrote: for literal/length, distance and code-length codes.
TEST_F(RealStreams, TreeConstructionMatchesZlib) {
  std::size_t compared = 0, skipped = 0;
  for (const Stream& s : *streams_) {
    // zlib, GNU gzip and pigz (zlib inside) all build their trees this way
    const auto parsed = parse_stream(s.deflate);
    // Every stream must parse here; refusals are reported in detail by
    // MadeStreamsParseInflateAndRewriteExactly.
    ASSERT_TRUE(parsed.ok()) << s.name;
    for (const DeflateTokenBlock& b : parsed->blocks) {
      if (b.kind != DeflateBlockKind::DynamicHuffman) continue;
      // Frequencies are recounted from the tokens over 286 literal/length and 30 distance symbols,
      // with one end-of-block symbol per block.
      std::vector<std::uint16_t> lit(286, 0), dist(30, 0);
      lit[256] = 1;
      for (const DeflateToken& t : b.tokens) {
        if (t.is_literal()) {
          ++lit[t.literal_byte()];
        } else {
          ++lit[257 + length_code(t.ref().len())];
          ++dist[distance_code(t.ref().dist)];
        }
      }
      const HuffmanOriginalEncoding& e = b.huffman_encoding;
      zub::Bytes want_lit, want_dist;
      e.get_literal_distance_lengths(want_lit, want_dist);
      // with distance symbol 1 alone zlib pairs it with symbol 2, the
      // construction with symbol 0; every other case must agree
      const auto used_count = std::count_if(dist.begin(), dist.end(), [](std::uint16_t f) { return f != 0; });
      const bool only_symbol_1 = used_count == 1 && dist[1] != 0;
      zub::Bytes got_lit = calc_bit_lengths(lit, 15);
      // calc_bit_lengths drops trailing unused symbols while the header carries num_literals
      // entries, so the result is padded or cut to that count before comparing.
      got_lit.resize(e.num_literals, 0);
      EXPECT_EQ(got_lit, want_lit) << s.name;
      if (!only_symbol_1) {
        zub::Bytes got_dist = calc_bit_lengths(dist, 15);
        got_dist.resize(e.num_dist, 0);
        EXPECT_EQ(got_dist, want_dist) << s.name;
      } else {
        ++skipped;
      }
      std::vector<std::uint16_t> cl(19, 0);
      // Code-length symbol frequencies: a plain length counts under its value, a run entry under
      // the index its type's value gives.
      for (const auto& [type, value] : e.lengths) ++cl[type == TreeCodeType::Code ? value : static_cast<int>(type)];
      // Code-length codes are limited to 7 bits, the most their 3-bit header fields hold.
      zub::Bytes got_cl = calc_bit_lengths(cl, 7);
      got_cl.resize(19, 0);
      EXPECT_EQ(got_cl, zub::Bytes(e.code_lengths.begin(), e.code_lengths.end())) << s.name;
      ++compared;
    }
  }
  // Fewer dynamic blocks would leave the comparison with too little to show.
  EXPECT_GT(compared, 100u);
  std::printf("dynamic blocks compared: %zu (distance tree of symbol 1 alone skipped in %zu)\n", compared, skipped);
}

TEST(DebianFiles, GzipFilesAndPngIconsRoundTrip) {
  std::vector<std::string> gz, png;
  testing::find_files("/usr/share/doc", ".gz", gz);
  testing::find_files("/usr/share/man", ".gz", gz);
  testing::find_files("/usr/share/icons", ".png", png, 20000);
  testing::find_files("/usr/share/pixmaps", ".png", png);
  std::map<std::string, int> refusals;
  std::size_t tried = 0, accepted = 0;
  auto sample = [&](const std::vector<std::string>& files, std::size_t count, bool is_png) {
    // Every stride-th file is taken, giving about count files: 1000 files with count 200 give
    // stride 5, and fewer files than count give stride 1, so all of them.
    const std::size_t stride = std::max<std::size_t>(1, files.size() / count);
    for (std::size_t i = 0; i < files.size(); i += stride) {
      const zub::Bytes f = testing::read_file(files[i]);
      zub::Bytes zs;
      zub::ByteView data;
      if (is_png) {
        zs = testing::png_idat_stream(f);
        if (zs.size() < 3 || (zs[1] & 0x20)) continue;  // no stream, or a preset dictionary
        // The zlib header before the deflate data is two bytes long.
        data = zub::ByteView(zs).subspan(2);
      } else {
        data = testing::gzip_deflate_data(f);
      }
      // Streams zlib itself cannot inflate are left out and not counted as tried.
      if (data.empty() || !inflate_raw(data)) continue;
      ++tried;
      std::string why;
      // Refusals are tallied by exit code name and printed below.
      if (check_round_trip(files[i], data, &why)) ++accepted;
      else ++refusals[why];
    }
  };
  sample(gz, 200, false);
  sample(png, 80, true);
  for (const auto& [why, n] : refusals) std::printf("refused %d streams: %s\n", n, why.c_str());
  std::printf("Debian streams accepted: %zu of %zu\n", accepted, tried);
  ASSERT_GT(tried, 100u);
  // At least nine in ten accepted, in integers: with 150 tried, 135 must be accepted.
  EXPECT_GE(accepted * 10, tried * 9);
}

// Truncations and bit flips: errors only, and whatever is still accepted is
// a stream zlib reads the same way and that rewrites exactly.
TEST_F(RealStreams, DamagedStreamsGiveErrorsOnly) {
  // Fixed seed, so every run makes the same cuts and flips.
  std::mt19937 rng(12345);
  std::size_t flips_accepted = 0, flips = 0;
  for (const Stream& s : *streams_) {
    // Only text and mixed inputs, and of them only the default level 6 streams, strategy 4, level
    // 0 and pigz-9-text.
    if (s.name.find("-text") == std::string::npos && s.name.find("-mixed") == std::string::npos) continue;
    if (s.name.find("l6-w15-m8-s0") == std::string::npos && s.name.find("s4") == std::string::npos &&
        s.name.find("l0-") == std::string::npos && s.name != "pigz-9-text")
      continue;
    for (int i = 0; i < 40; ++i) {
      // The cut falls in 0..size-1, so the prefix always lacks at least the last byte and must be
      // refused.
      const std::size_t cut = rng() % s.deflate.size();
      const auto parsed = parse_stream(zub::ByteView(s.deflate).first(cut));
      EXPECT_FALSE(parsed.ok()) << s.name << " cut at " << cut;
    }
    for (int i = 0; i < 24; ++i) {
      zub::Bytes m = s.deflate;
      // the headers sit at the front: flip there half of the time
      const std::size_t at = i % 2 ? rng() % std::min<std::size_t>(m.size(), 600) : rng() % m.size();
      m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      ++flips;
      // A refusal is fine here; an accepted stream still goes through check_round_trip's
      // expectations against zlib and the rewrite.
      if (check_round_trip(s.name + " flipped", m)) ++flips_accepted;
    }
  }
  // Each selected stream gets 24 flips, so more than 200 needs at least nine selected streams.
  EXPECT_GT(flips, 200u);
  std::printf("bit-flipped streams still accepted: %zu of %zu\n", flips_accepted, flips);
}

}  // namespace
}  // namespace brindlet
