/*
 * Tests the jpeg entry on JPEGs that cjpeg makes from a generated picture. It checks round trips
 * through encode_jpeg, decode_jpeg and restore with id 2, failure messages for a cap one byte
 * short and for every truncated stored form, the header pre-check on hand-built streams, an
 * archive pack and extract through the zub command line, and the bound jpeg_decode_memory gives
 * for large frames. stream_with_sections and hdr build stored forms whose only meaningful part is
 * the compressed header, so check_ostrel_header can be tested without a real stream.
 */
#include "transform/jpeg_entry.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/testing.h"
#include "transform/registry.h"
#include "transform/trials.h"

namespace transform {
namespace {

// mkdtemp replaces the XXXXXX in place, so tmpl then holds the created folder's path. On failure
// the function returns an empty string.
std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t ? t : "/tmp") + "/zub-jpeg-entry-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

// Reads in 64 KiB pieces until fread returns 0, and a file that cannot be opened gives no bytes.
zub::Bytes read_all(const std::string& path) {
  zub::Bytes out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

// A JPEG made by cjpeg from a generated picture, 96x64 unless said otherwise.
zub::Bytes make_jpeg(const std::string& options, int width = 96, int height = 64) {
  const std::string dir = temp_dir();
  const std::string ppm = dir + "/in.ppm";
  if (FILE* f = std::fopen(ppm.c_str(), "wb")) {
    // A binary PPM header (P6, width, height, maximum 255) followed by three bytes per pixel.
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The shift keeps the top 5 bits of the 32-bit product, a value from 0 to 31 added to the
        // first channel so it is not a smooth ramp.
        const unsigned noise = (x * 7919u + y * 104729u) * 2654435761u >> 27;
        std::fputc((x * 2 + noise) & 255, f), std::fputc((y * 4) & 255, f), std::fputc((x ^ y) & 255, f);
      }
    }
    std::fclose(f);
  }
  const std::string out = dir + "/out.jpg";
  const int rc = std::system(("cjpeg " + options + " " + ppm + " > " + out).c_str());
  // A failed cjpeg run gives empty bytes, which every caller asserts against.
  zub::Bytes jpeg = rc == 0 ? read_all(out) : zub::Bytes{};
  std::system(("rm -rf " + dir).c_str());
  return jpeg;
}

// A stored stream whose compressed header inflates to `sections`.
zub::Bytes stream_with_sections(const zub::Bytes& sections) {
  uLongf size = compressBound(static_cast<uLong>(sections.size()));
  zub::Bytes z(size);
  compress2(z.data(), &size, sections.data(), static_cast<uLong>(sections.size()), 6);
  z.resize(size);
  // 28 zero bytes, except a little-endian length of the compressed sections at 24 to 27, followed
  // by those sections; check_ostrel_header reads exactly this layout.
  zub::Bytes s(28, 0);
  for (int i = 0; i < 4; ++i) s[24 + i] = static_cast<std::uint8_t>(z.size() >> (8 * i));
  s.insert(s.end(), z.begin(), z.end());
  return s;
}

// The tag, n as 4 little-endian bytes, then n filler bytes: 7 + n bytes in all.
zub::Bytes hdr(std::uint32_t n) {
  zub::Bytes b = {'H', 'D', 'R', static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  b.insert(b.end(), n, 0xAB);
  return b;
}

TEST(JpegEntry, CjpegFilesRoundTripThroughTrialsAndRestore) {
  // The options cover several quality levels, sampling factors, progressive color and grayscale,
  // and restart markers.
  for (const char* options : {"-quality 75", "-quality 95 -sample 1x1", "-quality 40 -sample 2x1",
                              "-progressive -quality 80", "-progressive -grayscale", "-restart 1 -quality 60"}) {
    const zub::Bytes jpeg = make_jpeg(options);
    ASSERT_FALSE(jpeg.empty()) << "cjpeg is needed (libjpeg-turbo-progs)";
    ASSERT_TRUE(detect_jpeg(jpeg));
    const std::optional<zub::Bytes> stored = encode_jpeg(jpeg);
    ASSERT_TRUE(stored) << options;
    const auto back = decode_jpeg(*stored, jpeg.size());
    ASSERT_TRUE(back.ok()) << options << ": " << back.error().message();
    EXPECT_TRUE(back.value() == jpeg) << options;
    // restore with id 2 reaches the same entry through the registry.
    const auto restored = restore(2, *stored, jpeg.size());
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    EXPECT_TRUE(restored.value() == jpeg);
    // one byte short of room for the rebuilt file
    const auto cramped = decode_jpeg(*stored, jpeg.size() - 1);
    ASSERT_FALSE(cramped.ok());
    // the kind of the cause (a stream that does not fit its entry), and context
    // lines from the source root on, never with the build machine's folders
    const std::string& m = cramped.error().message();
    // rfind with position 0 returns 0 only when the message starts with the text.
    EXPECT_EQ(m.rfind("JPEG reconstruction failed: StreamInconsistent: transform output exceeds limit", 0), 0u) << m;
    EXPECT_NE(m.find("\n at src/transform/jpeg_entry.cc:"), std::string::npos) << m;
    EXPECT_EQ(m.find(" at /"), std::string::npos) << m;
  }
}

TEST(JpegEntry, DamagedStreamsGiveTheEntryMessage) {
  const zub::Bytes jpeg = make_jpeg("-quality 70");
  const zub::Bytes stored = encode_jpeg(jpeg).value();
  // Every proper prefix, from empty to one byte short, must fail with the entry's message, whether
  // the pre-check or the stream reader rejects it.
  for (std::size_t n = 0; n < stored.size(); n += 1) {
    const auto r = decode_jpeg(zub::ByteView(stored).first(n), jpeg.size());
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message().rfind("JPEG reconstruction failed: ", 0), 0u) << r.error().message();
  }
  zub::Bytes longer = stored;
  // A single trailing byte past the stream also fails the decode.
  longer.push_back(0);
  EXPECT_FALSE(decode_jpeg(longer, jpeg.size()).ok());
}

TEST(JpegEntry, HeaderPreCheck) {
  const std::string bad = "JPEG reconstruction failed: damaged Ostrel header";
  auto with = [](zub::Bytes a, const zub::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    zub::Bytes stream;
    bool passes;
  };
  zub::Bytes past_end = stream_with_sections(hdr(2));
  // Raising the low byte of the length at 24 makes it claim one byte more than follows.
  past_end[24] += 1;
  // P0D skips one byte, and the two left are fewer than a tag's three, so the loop ends without
  // reading them. HH with k = 2 needs 16 × 2 = 32 bytes. HDR is no known tag after the first
  // section, and a stream must begin with it.
  const Case cases[] = {
      {"27 bytes", zub::Bytes(27, 0), false},
      {"C past the end", past_end, false},
      {"HDR, P0D and two stray bytes", stream_with_sections(with(hdr(3), {'P', '0', 'D', 0, 1, 2})), true},
      {"unknown marker", stream_with_sections(with(hdr(3), {'X', 'Y', 'Z', 0})), false},
      {"HH with k = 2 short", stream_with_sections(with(hdr(0), zub::Bytes{'H', 'H', 2, 0, 0})), false},
      {"HH with k = 2", stream_with_sections(with(hdr(0), with({'H', 'H', 2}, zub::Bytes(32, 0)))), true},
      {"second HDR", stream_with_sections(with(hdr(1), hdr(1))), false},
      {"no HDR", stream_with_sections({'P', '0', 'D', 0}), false},
  };
  for (const Case& c : cases) {
    // An original length of 1000 allows up to 2 × 1000 + 65536 inflated bytes.
    const auto r = check_ostrel_header(c.stream, 1000);
    EXPECT_EQ(r.ok(), c.passes) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), bad) << c.what;
    }
  }
  // the inflated size may reach 2 x original + 65536, not one byte more
  const std::uint64_t original = 100;
  // body is 200 + 65536 − 7 = 65729, so hdr gives 65736 bytes, exactly the limit for an original
  // length of 100.
  const std::uint32_t body = static_cast<std::uint32_t>(2 * original + 65536 - 7);
  zub::Bytes exact = hdr(body);
  EXPECT_TRUE(check_ostrel_header(stream_with_sections(exact), original).ok());
  exact.push_back(0);
  EXPECT_FALSE(check_ostrel_header(stream_with_sections(exact), original).ok());
}

// The whole road: an archive of JPEGs keeps them recompressed and gives them back.
TEST(JpegEntry, ArchiveOfJpegsExtractsIdentical) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(std::system(("mkdir " + dir + "/in").c_str()), 0);
  // The three files are a sequential JPEG, one without chroma subsampling and a progressive one.
  const char* options[] = {"-quality 60", "-quality 90 -sample 1x1", "-progressive -quality 75"};
  std::vector<zub::Bytes> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(make_jpeg(options[i]));
    ASSERT_FALSE(files.back().empty());
    FILE* f = std::fopen((dir + "/in/" + std::to_string(i) + ".jpg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(files.back().data(), 1, files.back().size(), f);
    std::fclose(f);
  }
  // The paths in and a.zub are relative, resolved against dir, which is passed as run_zub's second
  // argument.
  const auto packed = cli::testing::run_zub({"c", "--balanced", "in", "a.zub"}, dir);
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The report line may be on either output stream, so both are searched.
  EXPECT_NE((packed.out + packed.err).find("JPEG: 3 files recompressed exactly"), std::string::npos)
      << packed.out << packed.err;
  const auto unpacked = cli::testing::run_zub({"x", "a.zub", "out"}, dir);
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(read_all(dir + "/out/" + std::to_string(i) + ".jpg") == files[i]) << i;
  }
  std::system(("rm -rf " + dir).c_str());
}

// The decode's memory figure: sequential and progressive frames alike are rebuilt
// a few block rows at a time; it counts the bytes in and out.
TEST(JpegEntry, DecodeMemoryCountsAFewBlockRowsNotTheFrame) {
  struct Case {
    const char* options;
    std::uint64_t blocks;  // of the 1600x1200 frame
  };
  // 1600 × 1200 in 8 × 8 blocks is 200 by 150, and with 2x2 sampling each chroma component has a
  // quarter of that, 100 by 75.
  const std::uint64_t full = 200 * 150, quarter = 100 * 75;
  for (const Case k : {Case{"-quality 80 -sample 1x1", 3 * full}, Case{"-quality 80 -sample 2x2", full + 2 * quarter},
                       Case{"-quality 80 -sample 1x1 -restart 1", 3 * full},
                       Case{"-progressive -quality 80 -sample 1x1", 3 * full}}) {
    SCOPED_TRACE(k.options);
    const zub::Bytes jpeg = make_jpeg(k.options, 1600, 1200);
    ASSERT_FALSE(jpeg.empty());
    const auto stored = encode_jpeg(jpeg);
    ASSERT_TRUE(stored.has_value());
    const std::uint64_t figure = jpeg_decode_memory(*stored, jpeg.size());
    // This matches the 2 × stored + 2 × original term that jpeg_decode_memory counts before any
    // frame-dependent part.
    const std::uint64_t io = 2 * stored->size() + 2 * jpeg.size();
    const std::uint64_t frame = k.blocks * 128;
    EXPECT_GE(figure, io);
    // the model and small buffers, whatever the frame's size
    EXPECT_LT(figure, io + jpeg.size() + (4u << 20));
    // Holding the frame would cost, for 1x1 sampling, 3 × 30000 × 128 = 11520000 bytes, so the
    // figure must stay under 5760000 past io and the file's length.
    EXPECT_LT(figure, io + jpeg.size() + frame / 2);
    const auto back = decode_jpeg(*stored, jpeg.size());
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(back.value() == jpeg);
  }
}

}  // namespace
}  // namespace transform
