// A real entry above 0xEFFFFFFF bytes: a ZIP64 local header whose sizes are
// patched into its ZIP64 record, beside a central header that needs none.
// Slow (deflating and reading back 3.75 GiB): labelled "slow".
#include <fcntl.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zip/testing.h"

namespace zip {
namespace {

TEST(Zip64Size, LargeEntryRoundTrips) {
  auto& os = zub::platform::current();
  auto dir = os.make_temp_dir(os.temp_dir(), "zub-zip64-");
  ASSERT_TRUE(dir.ok());
  const std::string zip = *dir + "/big.zip";
  // One above kZip64Threshold, so begin picks ZIP64 from the declared length alone; it is exactly
  // 3840 one-MiB chunks.
  constexpr std::uint64_t kSize = 0xF0000000;
  const zub::Bytes zeros(1 << 20, 0);

  zub::blake3::Hasher expected;
  {
    auto file = zub::platform::File::open(zip, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(file.ok());
    ZipWriter w = ZipWriter::create(std::move(*file));
    EntryInfo info;
    info.zip_name = "zeros";
    info.has_mode = true;
    info.mode = 0644;
    auto stream = w.begin(info, kSize, kDeflated);
    ASSERT_TRUE(stream.ok());
    for (std::uint64_t done = 0; done < kSize; done += zeros.size()) {
      // With this size every chunk is full; the min only matters for a partial last chunk.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), kSize - done));
      ASSERT_TRUE((*stream)->write_all({zeros.data(), n}).ok());
      expected.update({zeros.data(), n});
    }
    ASSERT_TRUE(w.complete(std::move(*stream)).ok());
    // A second entry after the large one exercises the header offset advanced past the large
    // entry's compressed data.
    ASSERT_TRUE(testing::add_entry(w, {"after", kFile, "next entry", 0644}).ok());
    auto done = std::move(w).finish();
    ASSERT_TRUE(done.ok());
  }

  // The first 64 bytes cover the 30-byte header, the 5-byte name "zeros" and the 20-byte ZIP64
  // record.
  const std::string head = testing::read_text(zip).substr(0, 64);
  const auto le = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  EXPECT_EQ(le(4, 2), 45u);
  // The 32-bit local size fields keep their 0xFFFFFFFF markers; the real sizes are patched only
  // into the ZIP64 record.
  EXPECT_EQ(le(18, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(22, 4), 0xFFFFFFFFu);
  // The ZIP64 record sits right after header and name because it comes first in the local extra
  // field.
  const std::size_t record = 30 + 5;
  EXPECT_EQ(le(record, 2), 1u);
  EXPECT_EQ(le(record + 2, 2), 16u);
  EXPECT_EQ(le(record + 4, 8), kSize);
  const std::uint64_t compressed = le(record + 12, 8);
  EXPECT_GT(compressed, 0u);
  // Zeros deflate to under 1% of their size, so the central header's 32-bit fields hold both sizes
  // and it needs no ZIP64 record.
  EXPECT_LT(compressed, kSize / 100);

  const testing::Run py = testing::run(
      "/usr/bin/python3 -c \"import sys, zipfile; i = zipfile.ZipFile(sys.argv[1]).infolist()[0]; "
      "print(i.file_size, i.compress_size, i.extract_version)\" '" + zip + "'");
  // Python reports the central header's version needed, 20 here, although the local header says
  // 45.
  EXPECT_EQ(py.output, fmt::format("{} {} 20\n", kSize, compressed));
  const testing::Run t = testing::run("unzip -tq '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.output;

  auto file = zub::platform::File::open(zip, O_RDONLY);
  ASSERT_TRUE(file.ok());
  auto read = read_entries(*file);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].size, kSize);
  // The digest read back must equal the BLAKE3 of every byte fed in, so the deflated data decodes
  // to the original.
  EXPECT_EQ((*read)[0].digest, expected.finalize());
  testing::run("rm -rf '" + *dir + "'");
}

}  // namespace
}  // namespace zip
