/*
 * Tests the brindlet entry at three depths: a direct encode and decode round trip on files that
 * mix plain text with a zlib stream, the messages decode gives for a cap that is too small, a bad
 * leading byte or an empty input, and a full archive pack and extract through the zub command line
 * on DEFLATE files found on the system. text_sample starts from a fixed seed, so each run feeds
 * the same bytes.
 */
#include "transform/brindlet_entry.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "brindlet/testing.h"
#include "cli/testing.h"

namespace transform {
namespace {

using brindlet::testing::read_file;
using brindlet::testing::run;
using brindlet::testing::TempDir;

zub::Bytes text_sample(std::size_t n) {
  zub::Bytes t;
  std::uint32_t x = 99;
  while (t.size() < n) {
    x = x * 1103515245 + 12345;
    const std::string w = "line " + std::to_string((x >> 16) % 501) + (x & 3 ? " " : "\n");
    t.insert(t.end(), w.begin(), w.end());
  }
  // The last word usually runs past n, and the resize cuts it off.
  t.resize(n);
  return t;
}

// compressBound gives the worst-case size, compress2 at level 6 writes the real length back into
// n, and the resize keeps only those bytes.
zub::Bytes zlib_compress(zub::ByteView in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  zub::Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6), Z_OK);
  out.resize(n);
  return out;
}

// Files fed as whole pieces of 1 MiB and as a last short piece.
TEST(BrindletEntry, RoundTripsAcrossPieceBoundaries) {
  // 3 MiB is exactly three whole pieces, and 1 MiB + 1 leaves a last piece of a single byte.
  for (const std::size_t n : {std::size_t{3} << 20, (std::size_t{1} << 20) + 1}) {
    // Half text, then a zlib stream of n bytes of text, then the resize pads with 'x' or cuts the
    // tail, so the file is exactly n bytes whatever the compressed length.
    zub::Bytes file = text_sample(n / 2);
    const zub::Bytes z = zlib_compress(text_sample(n));
    file.insert(file.end(), z.begin(), z.end());
    file.resize(n, 'x');
    const auto stored = encode_brindlet(file);
    ASSERT_TRUE(stored.has_value());
    const auto back = decode_brindlet(*stored, file.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == file) << n;
  }
}

TEST(BrindletEntry, DecodeFailuresAreInvalidData) {
  const zub::Bytes z = zlib_compress(text_sample(5000));
  const auto stored = encode_brindlet(z);
  ASSERT_TRUE(stored.has_value());
  // A cap one byte below the original length makes the decoder's capped buffer refuse a write, and
  // LimitedVec's message comes back inside brindlet's internal-error text.
  const auto small = decode_brindlet(*stored, z.size() - 1);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_TRUE(small.error().message().starts_with("brindlet could not rebuild a file: BrindletErrorInternal"));
  EXPECT_NE(small.error().message().find("transform output exceeds limit"), std::string::npos);
  // Three bytes whose first is 7 fail with the container's version message rather than with a
  // limit error.
  const zub::Bytes bad = {7, 0, 0};
  EXPECT_NE(decode_brindlet(bad, 10).error().message().find("Invalid version 7"), std::string::npos);
  // the encoding of an empty file
  const auto empty = decode_brindlet({}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The whole road: packing a folder of PNG, gzip, ZIP and PDF files stores them
// as containers, and extraction gives them back byte for byte.
TEST(BrindletEntry, ArchiveRoundTripOfDeflateFiles) {
  TempDir dir;
  const std::string in = dir.path() + "/in";
  ASSERT_EQ(run("mkdir '" + in + "'"), 0);
  std::vector<std::string> pngs, gzs, pdfs;
  brindlet::testing::find_files("/usr/share/icons/Adwaita/256x256", ".png", pngs, 3);
  brindlet::testing::find_files("/usr/share/doc", ".gz", gzs, 200);
  brindlet::testing::find_files("/usr/share/doc", ".pdf", pdfs, 1);
  // picks holds every PNG found, then up to three gzip files of 8000 to 60000 bytes (the size test
  // stops at pngs.size() + 3), and one PDF if it is under 500000 bytes.
  std::vector<std::string> picks(pngs.begin(), pngs.end());
  for (const std::string& g : gzs) {
    const zub::Bytes f = read_file(g);
    if (f.size() > 8000 && f.size() < 60000 && picks.size() < pngs.size() + 3) picks.push_back(g);
  }
  if (!pdfs.empty() && read_file(pdfs[0]).size() < 500000) picks.push_back(pdfs[0]);
  int i = 0;
  for (const std::string& p : picks) {
    // Each copy keeps its extension under a new name f0, f1 and so on, so files from different
    // folders cannot collide.
    const std::string ext = p.substr(p.rfind('.'));
    ASSERT_EQ(run("cp '" + p + "' '" + in + "/f" + std::to_string(i++) + ext + "'"), 0);
  }
  brindlet::testing::write_file(dir.path() + "/t.txt", text_sample(60000));
  // The same text zipped at levels 9 and 1 gives two DEFLATE streams made with different settings.
  ASSERT_EQ(run("cd '" + dir.path() + "' && zip -q -9 '" + in + "/a.zip' t.txt && zip -q -1 '" + in + "/b.zip' t.txt"),
            0);
  const std::string archive = dir.path() + "/a.zub";
  const cli::testing::Outcome packed = cli::testing::run_zub({"c", "--balanced", in, archive});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  // A "brindlet:" line in the pack report shows the entry handled at least one file.
  EXPECT_NE(packed.out.find("brindlet:"), std::string::npos) << packed.out;
  const std::string out = dir.path() + "/out";
  const cli::testing::Outcome extracted = cli::testing::run_zub({"x", archive, out});
  ASSERT_EQ(extracted.status, 0) << extracted.out << extracted.err;
  // diff -r exits 0 only when the extracted tree matches the input byte for byte.
  EXPECT_EQ(run("diff -r '" + in + "' '" + out + "'"), 0);
}

}  // namespace
}  // namespace transform
