// More entries than the 16-bit counts of the end record hold: the ZIP64 end
// record and locator carry the count, and real readers find every entry.
// Tens of thousands of entries through every reader: labelled "slow".
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/testing.h"
#include "cli/testing.h"
#include "zip/testing.h"

namespace pack {
namespace {

using ::testing::HasSubstr;

// Writes 100 folders and 65,600 files, 65,700 entries in all, above the 65,535 that a 16-bit count
// holds. It exports them, checks the end records byte by byte, then reads the ZIP with Python,
// unzip, 7z and bsdtar.
TEST(ZipExportSlow, MoreThan65535EntriesUseZip64Records) {
  testing::TempDir dir;
  constexpr int kFolders = 100, kFiles = 65'600;
  testing::ArchiveBuilder b;
  std::vector<format::FileEntry> entries;
  for (int i = 0; i < kFolders; ++i)
    entries.push_back(testing::ArchiveBuilder::special(fmt::format("d{}", i), format::kFolder));
  for (int i = 0; i < kFiles; ++i) {
    // a few with content, the rest empty: the count is what matters here
    const std::string content = i % 1000 == 0 ? fmt::format("content of file {}\n", i) : "";
    // Files are spread over the folders by i modulo 100, so file 1000 lands in d0.
    entries.push_back(b.file(fmt::format("d{}/f{}", i % kFolders, i), content));
  }
  b.add_full_snapshot(1'700'000'000, std::move(entries));
  b.finish();
  const std::string archive = dir.path("many.zub"), zip = dir.path("many.zip");
  testing::write_file(archive, b.bytes());

  const auto run = cli::testing::run_zub({"zip", archive, zip});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith(fmt::format("{} files, {} folders, 0 symlinks: ", kFiles, kFolders)));

  const std::string bytes = zip::testing::read_text(zip);
  ASSERT_GT(bytes.size(), 98u);
  // Reads a little-endian unsigned value of `width` bytes at offset `at`, starting from its
  // highest byte.
  const auto le = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The end-of-central-directory record is 22 bytes long when the ZIP has no comment, so it sits
  // at the very end of the file.
  const std::size_t end = bytes.size() - 22;
  EXPECT_EQ(le(end, 4), 0x06054B50u);
  // The 16-bit entry count saturates at 0xFFFF, which tells readers to look in the ZIP64 record.
  EXPECT_EQ(le(end + 10, 2), 0xFFFFu);
  // The ZIP64 locator is the 20 bytes before the end record; its offset 8 holds where the ZIP64
  // end record starts.
  EXPECT_EQ(le(end - 20, 4), 0x07064B50u);
  const std::size_t zip64_end = le(end - 20 + 8, 8);
  EXPECT_EQ(le(zip64_end, 4), 0x06064B50u);
  // The total entry count at offset 32 of the ZIP64 end record must include folders as well as
  // files.
  EXPECT_EQ(le(zip64_end + 32, 8), static_cast<std::uint64_t>(kFiles + kFolders));

  const std::string total = std::to_string(kFiles + kFolders);
  const auto py = zip::testing::run(
      "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "print(len(z.infolist()), z.testzip(), z.read(\"d0/f1000\"))' '" + zip + "'");
  // testzip returns None when every entry checks, and file 1000 is one of the few with content.
  EXPECT_EQ(py.output, total + " None b'content of file 1000\\n'\n");
  const auto t = zip::testing::run("unzip -tq '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.output.substr(0, 2000);
  EXPECT_THAT(t.output, HasSubstr("No errors detected"));
  const auto seven = zip::testing::run("7z t '" + zip + "'");
  EXPECT_EQ(seven.status, 0) << seven.output.substr(0, 2000);
  EXPECT_THAT(seven.output, HasSubstr("Files: " + std::to_string(kFiles)));
  EXPECT_THAT(seven.output, HasSubstr("Folders: " + std::to_string(kFolders)));
  // bsdtar prints one line per entry, folders included.
  const auto tar = zip::testing::run("bsdtar -tf '" + zip + "' | wc -l");
  EXPECT_EQ(tar.output, total + "\n");
  (void)::unlink(zip.c_str());
}

}  // namespace
}  // namespace pack
