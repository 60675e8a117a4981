/*
 * Runs the container encoder and decoder end to end. Each input is encoded into a capped in-memory
 * sink, its chunk types are read back by walking the layout, and decoding must give back the exact
 * input. Inputs come from zlib, gzip, zip and Python's zipfile, from PNG-like files built here and
 * from files already on the machine, so some tests depend on those tools and directories. Other
 * cases check varint bytes, damaged or cut containers failing with a given exit code and message,
 * refusal of input after completion, and the encoder stopping at the sink's cap.
 */
#include "brindlet/container_processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "brindlet/idat_parse.h"
#include "brindlet/testing.h"

namespace brindlet {
namespace {

using testing::read_file;

// Appends to the public vector and refuses, leaving it as it was, any write that would pass cap_.
class VecSink final : public OutputSink {
 public:
  explicit VecSink(std::uint64_t cap) : cap_(cap) {}
  zub::Result<void> write_all(zub::ByteView data) override {
    // Comparing against cap_ - bytes.size() avoids adding to the size; the vector never grows past
    // cap_, so the subtraction cannot wrap.
    if (data.size() > cap_ - bytes.size()) return zub::Error::invalid_data("transform output exceeds limit");
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::uint64_t remaining() const override { return cap_ - bytes.size(); }
  zub::Bytes bytes;

 private:
  std::uint64_t cap_;
};

// Feeds `data` in pieces of `piece` bytes, then finishes.
Result<zub::Bytes> run(ProcessBuffer& p, zub::ByteView data, std::size_t piece, std::uint64_t cap) {
  VecSink sink(cap);
  while (!data.empty()) {
    const zub::ByteView part = data.first(std::min(piece, data.size()));
    data = data.subspan(part.size());
    const bool done = BRINDLET_TRY(p.process_buffer(part, false, sink, 1 << 20));
    EXPECT_FALSE(done);
  }
  while (!BRINDLET_TRY(p.process_buffer({}, true, sink, UINT64_MAX))) {
  }
  return std::move(sink.bytes);
}

// The same value as the default; LongStreamContinues builds its own smaller config.
ContainerConfig small_config() {
  ContainerConfig c;
  c.min_buffered_input = 1 << 20;
  return c;
}

zub::Bytes encode(zub::ByteView data, ContainerConfig config = small_config(), std::size_t piece = 1 << 20) {
  BrindletContainerProcessor p(config);
  // Encoding has a 512 MiB cap; a failed encode is reported and yields empty bytes.
  auto out = run(p, data, piece, std::uint64_t{512} << 20);
  EXPECT_TRUE(out.ok()) << out.error().debug();
  return out.ok() ? std::move(out).value() : zub::Bytes{};
}

Result<zub::Bytes> decode(zub::ByteView container, std::uint64_t cap, std::size_t piece = 1 << 20) {
  RecreateContainerProcessor p;
  return run(p, container, piece, cap);
}

// Counts the chunks of a container by type, walking it as the layout says.
std::vector<int> chunk_types(zub::ByteView c) {
  std::vector<int> types;
  // Starts at 1 to skip the version byte.
  std::size_t pos = 1;
  auto varint = [&] {
    std::uint32_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = c[pos++];
      // shift % 32 keeps the shift in range for a varint longer than five bytes.
      v |= static_cast<std::uint32_t>(b & 0x7F) << (shift % 32);
      if (!(b & 0x80)) return v;
    }
  };
  while (pos < c.size()) {
    const int t = c[pos++];
    types.push_back(t);
    if (t == 0) {
      pos += varint();
    } else if (t == 1 || t == 3) {
      const std::uint32_t r = varint(), p = varint();
      pos += std::uint64_t{r} + p;
    } else if (t == 2) {
      const std::uint32_t r = varint(), p = varint();
      while (varint() != 0) {
      }
      // Two zlib header bytes, four Adler-32 bytes and the image-header tag, taken to be 255 with
      // no payload. The loop above has already consumed the ending 0x00.
      pos += 7;
      pos += std::uint64_t{r} + p;
    } else {
      ADD_FAILURE() << "chunk type " << t;
      break;
    }
  }
  return types;
}

zub::Bytes zlib_compress(zub::ByteView in, int level) {
  // compressBound is the largest possible output; the vector is then cut to the real size.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  zub::Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
  out.resize(n);
  return out;
}

// A fixed-seed generator, so the same n always gives the same text: "word0" to "word96", each
// followed by a space or newline, cut to exactly n bytes.
zub::Bytes text_sample(std::size_t n) {
  zub::Bytes t;
  std::uint32_t x = 12345;
  while (t.size() < n) {
    x = x * 1103515245 + 12345;
    const std::string w = "word" + std::to_string((x >> 16) % 97) + (x & 1 ? " " : "\n");
    t.insert(t.end(), w.begin(), w.end());
  }
  t.resize(n);
  return t;
}

void expect_round_trip(const std::string& what, zub::ByteView file, bool expect_stream) {
  const zub::Bytes c = encode(file);
  ASSERT_FALSE(c.empty()) << what;
  EXPECT_EQ(c[0], 1) << what;
  const std::vector<int> types = chunk_types(c);
  // Only when a stream is expected must some chunk be other than a literal.
  if (expect_stream) {
    EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](int t) { return t != 0; })) << what;
  }
  // The cap equals the file size, so a decoder writing even one extra byte fails.
  auto back = decode(c, file.size());
  ASSERT_TRUE(back.ok()) << what << ": " << back.error().debug();
  EXPECT_TRUE(*back == zub::Bytes(file.begin(), file.end())) << what;
}

TEST(ContainerProcessor, VarintsAreShortest) {
  const struct {
    std::uint64_t value;
    zub::Bytes bytes;
  } cases[] = {{0, {0}}, {127, {0x7F}}, {128, {0x80, 1}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}};
  // 128 needs a second byte (0x80 then 1); 0xFFFFFFFF needs five, the last holding its top four
  // bits as 0x0F.
  for (const auto& c : cases) {
    ByteQueue q;
    write_varint(q, c.value);
    EXPECT_TRUE(zub::Bytes(q.view().begin(), q.view().end()) == c.bytes) << c.value;
  }
}

TEST(ContainerProcessor, ZlibThresholdAndGzipLayout) {
  for (const std::size_t n : {std::size_t{1024}, std::size_t{1025}}) {
    zub::Bytes file = {'h', 'e', 'a', 'd'};
    const zub::Bytes z = zlib_compress(text_sample(n), 6);
    file.insert(file.end(), z.begin(), z.end());
    const zub::Bytes c = encode(file);
    const std::vector<int> types = chunk_types(c);
    // 1024 plain bytes stay inside a literal; 1025 give one deflate chunk.
    EXPECT_EQ(std::count(types.begin(), types.end(), 1), n > 1024 ? 1 : 0) << n;
    auto back = decode(c, file.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == file);
  }
  testing::TempDir dir;
  testing::write_file(dir.path() + "/t", text_sample(50000));
  ASSERT_EQ(testing::run("gzip -9 '" + dir.path() + "/t'"), 0);
  const zub::Bytes gz = read_file(dir.path() + "/t.gz");
  const zub::Bytes c = encode(gz);
  // gzip's header and trailer wrap the raw DEFLATE stream, so they become literals on each side of
  // the deflate chunk.
  EXPECT_EQ(chunk_types(c), (std::vector<int>{0, 1, 0}));
  // the header literal holds the fixed fields and the name "t"
  EXPECT_EQ(c[1], 0);
  // 12 is the ten fixed gzip header bytes plus "t" and its ending zero byte.
  EXPECT_EQ(c[2], 12);
  // The eight trailer bytes end the container, so the varint 8 sits just before them.
  EXPECT_EQ(c[c.size() - 9], 8);  // the trailer literal: 8 bytes
  auto back = decode(c, gz.size());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == gz);
}

TEST(ContainerProcessor, EmptyInputAndNoStreams) {
  EXPECT_TRUE(encode({}).empty());
  auto empty = decode({}, 0);
  ASSERT_TRUE(empty.ok()) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
  const zub::Bytes plain = text_sample(3000);
  const zub::Bytes c = encode(plain);
  EXPECT_EQ(chunk_types(c), (std::vector<int>{0}));
  EXPECT_EQ(c.size(), plain.size() + 4);  // version, type, two-byte varint
}

TEST(ContainerProcessor, RealFilesRoundTrip) {
  std::vector<std::string> pngs, gzs, jars, pdfs;
  testing::find_files("/usr/share/icons/Adwaita/48x48", ".png", pngs, 6);
  testing::find_files("/usr/share/pixmaps", ".png", pngs, 10);
  testing::find_files("/usr/share/doc", ".gz", gzs, 400);
  testing::find_files("/usr/share/java", ".jar", jars, 40);
  testing::find_files("/usr/share/doc", ".pdf", pdfs, 5);
  std::vector<std::string> files;
  // Takes up to count files from a list, each larger than 2000 bytes and at most max_size; a file
  // that stat cannot read is passed over.
  auto take = [&files](const std::vector<std::string>& list, std::size_t count, off_t max_size) {
    std::size_t taken = 0;
    for (const std::string& f : list) {
      struct stat st;
      if (taken < count && stat(f.c_str(), &st) == 0 && st.st_size > 2000 && st.st_size <= max_size) {
        files.push_back(f);
        ++taken;
      }
    }
  };
  take(pngs, 6, 200000);
  take(gzs, 6, 60000);
  take(jars, 2, 300000);
  take(pdfs, 1, 400000);
  // Fails on a machine where no searched directory holds a matching file.
  ASSERT_FALSE(files.empty());
  // Only gzip files must hold a found stream; PNG, jar and PDF files need only round-trip.
  for (const std::string& f : files) expect_round_trip(f, read_file(f), f.ends_with(".gz"));
}

TEST(ContainerProcessor, ZipsOfEveryLevelRoundTrip) {
  testing::TempDir dir;
  testing::write_file(dir.path() + "/a.txt", text_sample(40000));
  testing::write_file(dir.path() + "/b.txt", text_sample(9000));
  for (int level = 1; level <= 9; ++level) {
    const std::string zip = dir.path() + "/l" + std::to_string(level) + ".zip";
    // Each level from 1 to 9 makes its own archive of the same two text files.
    ASSERT_EQ(testing::run("cd '" + dir.path() + "' && zip -q -" + std::to_string(level) + " '" + zip +
                           "' a.txt b.txt"),
              0);
    expect_round_trip(zip, read_file(zip), true);
  }
  const std::string py = dir.path() + "/py.zip";
  // Python's zipfile adds one entry from a file and one from a 5000-byte string.
  ASSERT_EQ(testing::run("/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',"
                         "zipfile.ZIP_DEFLATED); z.write(sys.argv[2],'a.txt'); z.writestr('c.txt','x'*5000); "
                         "z.close()\" '" + py + "' '" + dir.path() + "/a.txt'"),
            0);
  expect_round_trip(py, read_file(py), true);
}

// A stream longer than the buffered input, fed in pieces: a deflate chunk and
// then continue chunks, whose decoding needs the history handed on. Small
// pieces and a small buffering threshold keep the analysis short.
TEST(ContainerProcessor, LongStreamContinues) {
  zub::Bytes plain(400000);
  std::uint32_t x = 7;
  for (std::uint8_t& b : plain) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>('a' + (x >> 16) % 26);
  }
  // Even at level 1 the random letters give a stream far longer than the 65536-byte threshold, so
  // it is taken in pieces.
  const zub::Bytes file = zlib_compress(plain, 1);
  ContainerConfig config;
  config.min_buffered_input = 65536;
  const zub::Bytes c = encode(file, config, 65536);
  const std::vector<int> types = chunk_types(c);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::count(types.begin(), types.end(), 1), 1);
  // One deflate chunk starts the stream and at least two continue chunks carry the rest.
  EXPECT_GE(std::count(types.begin(), types.end(), 3), 2);
  auto back = decode(c, file.size());
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_TRUE(*back == file);
}

zub::Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

void append_idat(zub::Bytes& png, zub::ByteView data) {
  // Lays out an IDAT chunk as PNG does: big-endian length, type, data, then the four-byte value
  // from idat_crc.
  const zub::Bytes len = be32(static_cast<std::uint32_t>(data.size()));
  png.insert(png.end(), len.begin(), len.end());
  png.insert(png.end(), {'I', 'D', 'A', 'T'});
  png.insert(png.end(), data.begin(), data.end());
  const zub::Bytes crc = be32(idat_crc(data));
  png.insert(png.end(), crc.begin(), crc.end());
}

// A PNG-like file whose zlib stream is cut into IDAT chunks of the given sizes
// (a zero size adds an empty IDAT chunk), followed by IEND.
zub::Bytes idat_file(const std::vector<std::size_t>& sizes, zub::ByteView z) {
  zub::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The last size is ignored and that chunk takes whatever is left, so {0} gives one IDAT with
    // the whole stream, while a zero in the middle gives an empty chunk.
    const std::size_t n = i + 1 == sizes.size() ? z.size() - at : std::min(sizes[i], z.size() - at);
    append_idat(png, z.subspan(at, n));
    at += n;
  }
  // A fixed IEND chunk of zero length with its CRC ends the file.
  png.insert(png.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return png;
}

TEST(ContainerProcessor, IdatRuns) {
  const zub::Bytes z = zlib_compress(text_sample(60000), 9);
  // several chunks become one png chunk
  const zub::Bytes several = idat_file({1000, 3000, 0}, z);
  EXPECT_EQ(chunk_types(encode(several)), (std::vector<int>{0, 2, 0}));
  expect_round_trip("several", several, true);
  // an empty IDAT chunk cannot be listed: the run is not a candidate, yet the
  // file still round-trips
  const zub::Bytes with_empty = idat_file({1000, 0, 0}, z);
  const std::vector<int> types = chunk_types(encode(with_empty));
  // A size of 0 would read as the end of the png chunk's size list, so no png chunk may appear.
  EXPECT_EQ(std::count(types.begin(), types.end(), 2), 0);
  expect_round_trip("empty idat", with_empty, false);
}

// Sums of sizes that do not add up, and every other damaged container: a clean
// error, never more output than the cap.
TEST(ContainerDecoder, DamagedContainersFailCleanly) {
  const zub::Bytes z = zlib_compress(text_sample(20000), 6);
  const zub::Bytes file = idat_file({0}, z);
  const zub::Bytes good = encode(file);
  // One IDAT chunk holds the whole stream, so the png chunk lists a single size equal to z.size().
  ASSERT_EQ(chunk_types(good), (std::vector<int>{0, 2, 0}));
  // every cut fails or comes back short; none crashes
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto r = decode(zub::ByteView(good).first(cut), file.size());
    if (r.ok()) {
      // A cut container that still decodes must yield fewer bytes than the file.
      EXPECT_LT(r->size(), file.size()) << cut;
    }
  }
  // split at every byte: the same file
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    // A piece of 1 feeds one byte per call, so every header and varint is split at every point.
    auto r = decode(good, file.size(), piece);
    ASSERT_TRUE(r.ok()) << piece << ": " << r.error().debug();
    EXPECT_TRUE(*r == file) << piece;
  }
  const struct {
    zub::Bytes bytes;
    ExitCode code;
    std::string message;
  } cases[] = {
      {{2}, ExitCode::InvalidCompressedWrapper, "Invalid version 2"},
      {{1, 4}, ExitCode::InvalidCompressedWrapper, "Invalid chunk"},
      {{1, 3, 0, 0}, ExitCode::InvalidCompressedWrapper, "no deflate state to continue"},
      {{1, 0, 5, 'a'}, ExitCode::InvalidCompressedWrapper, "unexpected end of input"},
      {{1, 0, 0x80, 0x80}, ExitCode::ShortRead, "Unexpected EOF"},
      {{1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, ExitCode::InvalidCompressedWrapper,
       "unexpected end of input"},
      {{1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
       ExitCode::InvalidCompressedWrapper, "unexpected end of input"},
      {{1, 2, 0, 0, 5, 0, 0x78, 0x9C, 0, 0, 0, 1, 6, 0, 3, 1, 2, 3}, ExitCode::InvalidCompressedWrapper,
       "Webp decode failed"},
      {{1, 0, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, ExitCode::OsError,
       "transform output exceeds limit"},
  };
  for (const auto& c : cases) {
    // Every case decodes under a 4-byte cap, which the last literal of 10 bytes passes. In the
    // others, 0x80 0x80 is a varint cut before its last byte, and tag 6 brings a payload this
    // decoder refuses.
    auto r = decode(c.bytes, 4);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().exit_code(), c.code) << r.error().debug();
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().debug();
  }
  // a png chunk whose listed sizes are one short of the stream
  zub::Bytes bad = good;
  const std::size_t sizes_at = [&] {
    std::size_t pos = 1;
    // After the version byte come the literal's type and its one-byte length, then bad[2] bytes;
    // that puts pos on the png chunk's type byte.
    pos += 2 + bad[2];  // the literal before: type, one-byte length, bytes
    return pos;
  }();
  ASSERT_EQ(bad[sizes_at], 2);
  const std::uint32_t first_size = static_cast<std::uint32_t>(z.size());
  std::size_t pos = sizes_at + 1;
  while (bad[pos] & 0x80) ++pos;  // r
  ++pos;
  while (bad[pos] & 0x80) ++pos;  // p
  ++pos;
  ByteQueue want;
  write_varint(want, first_size);
  ASSERT_TRUE(std::equal(want.view().begin(), want.view().end(), bad.begin() + static_cast<std::ptrdiff_t>(pos)));
  // Flipping the low bit changes the size by one, so the listed sizes no longer add up to the
  // stream.
  bad[pos] ^= 1;  // the low bit of the size
  auto r = decode(bad, file.size() + 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidIDat) << r.error().debug();
}

TEST(ContainerProcessor, InputAfterCompletionIsRefused) {
  BrindletContainerProcessor enc(small_config());
  RecreateContainerProcessor dec;
  VecSink sink(1000);
  const zub::Bytes one = {1};
  // Each processor takes the single byte 1 as complete input (a literal for one, the version byte
  // for the other), then must refuse a second call that carries data.
  for (ProcessBuffer* p : {static_cast<ProcessBuffer*>(&enc), static_cast<ProcessBuffer*>(&dec)}) {
    ASSERT_TRUE(p->process_buffer(one, true, sink, 100).ok());
    auto r = p->process_buffer(one, true, sink, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidParameter);
    EXPECT_EQ(r.error().message(), "more data provided after input_complete signaled");
  }
}

// Highly compressible entries: the encoder stops at the sink's cap instead of
// holding every entry's plain text.
TEST(ContainerProcessor, OutputCapEndsTheEncoding) {
  testing::TempDir dir;
  // Two entries of 3,000,000 zero bytes compress to under 100000 bytes, yet their 6,000,000 bytes
  // of plain text are far beyond the 1 MiB cap below.
  ASSERT_EQ(testing::run("head -c 3000000 /dev/zero > '" + dir.path() + "/z' && cd '" + dir.path() +
                         "' && cp z y && zip -q -9 big.zip z y"),
            0);
  const zub::Bytes zip = read_file(dir.path() + "/big.zip");
  ASSERT_LT(zip.size(), 100000u);
  BrindletContainerProcessor p(small_config());
  // With a 1 MiB sink cap, the encoder must fail partway rather than hold both entries' plain
  // text.
  auto r = run(p, zip, 1 << 20, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::OsError);
  EXPECT_TRUE(r.error().message().starts_with("transform output exceeds limit")) << r.error().debug();
}

}  // namespace
}  // namespace brindlet
