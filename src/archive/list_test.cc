/*
 * Checks the listing text for each snapshot, the errors for snapshot numbers out of range,
 * selection by exact path, the copy that stands in for a hard link without its target, and
 * format_time over a table of instants. The fixture writes one archive of three states through
 * ArchiveBuilder and opens it again, so every test reads a chained index.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "archive/archive.h"
#include "archive/testing.h"
#include "options/options.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pack {
namespace {

using testing::ArchiveBuilder;
using testing::TempDir;

// Four snapshots over three segments: every kind of entry; a copy of one file;
// an empty snapshot; one new file.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    format::FileEntry jpeg = b.file("pic.jpg", std::string(1013, 'j'));
    jpeg.size = 1023;  // the original is longer than its stored form
    jpeg.transform = 2;
    // Snapshot 1's sizes sum to 10 + 1023 = 1033, which the table shows as 1.0 KB.
    b.add_full_snapshot(1'700'000'000,
                        {b.file("a.txt", "0123456789"), jpeg, ArchiveBuilder::special("dir", format::kFolder),
                         ArchiveBuilder::special("dir/ln", format::kSymlink, "../a.txt"),
                         ArchiveBuilder::special("hard", format::kHardLink, "a.txt")});
    b.finish();
    // Copies one entry from position 1 of the previous list, so snapshot 2 is pic.jpg alone.
    b.add_snapshot({.time = 1'700'086'400, .edits = {{format::Edit::kCopy, 1, 1}}});
    // No edits and time 0 give an empty snapshot whose time is shown as "-".
    b.add_snapshot({.time = 0});
    // Chained onto the first state, carrying snapshots 2 and 3.
    b.finish(true);
    b.add_full_snapshot(1'700'172'800, {b.file("new.txt", std::string(1024, 'n'))});
    b.finish(true);
    testing::write_file(path, b.bytes());
    archive = std::make_unique<Archive>(Archive::open(path).value());
  }

  std::string listing(std::optional<std::uint64_t> s) {
    char* buf = nullptr;
    std::size_t len = 0;
    // open_memstream gathers the output in memory; buf and len are valid only after fclose.
    std::FILE* f = open_memstream(&buf, &len);
    const auto r = archive->list_to(f, s);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    if (!r.ok()) return "error: " + r.error().message();
    return out;
  }

  std::vector<std::string> names(const std::vector<SelectedEntry>& sel) {
    std::vector<std::string> out;
    for (const auto& s : sel) out.push_back(s.entry().name);
    return out;
  }

  TempDir dir;
  ArchiveBuilder b;
  std::string path = dir.path("l.zub");
  std::unique_ptr<Archive> archive;
};

TEST_F(ListTest, ShowsTheChosenSnapshotThenTheTableOfAll) {
  // Three blocks of 10, 1013 and 1024 raw bytes give the 2047 unique bytes shown as 2.0 KB; the
  // snapshot times step by 86400 seconds.
  const std::string table = "\narchive " + human(archive->size()) +
                            ": 2.0 KB unique data in 3 blocks, 4 snapshot(s):\n"
                            "  #1   2023-11-14 22:13 UTC         5 files      1.0 KB\n"
                            "  #2   2023-11-15 22:13 UTC         1 files      1023 B\n"
                            "  #3   -                            0 files         0 B\n"
                            "  #4   2023-11-16 22:13 UTC         1 files      1.0 KB\n";
  // Snapshots are numbered from 1, so listing(1) is the first.
  EXPECT_EQ(listing(1),
            "            10  a.txt\n"
            "          1023  pic.jpg  [jpeg]\n"
            "             0  dir/\n"
            "             0  dir/ln -> ../a.txt\n"
            "             0  hard => a.txt\n"
            "5 files, 1.0 KB\n" +
                table);
  EXPECT_EQ(listing(2), "          1023  pic.jpg  [jpeg]\n1 files, 1023 B\n" + table);
  EXPECT_EQ(listing(3), "0 files, 0 B\n" + table);
  EXPECT_EQ(listing(std::nullopt), "          1024  new.txt\n1 files, 1.0 KB\n" + table);
}

TEST_F(ListTest, SnapshotNumbersOutOfRange) {
  // Numbers are 1-based over four snapshots, so both 0 and 5 are out of range, for list_to and
  // select alike.
  for (const std::uint64_t n : {0, 5}) {
    const std::string want = "snapshot " + std::to_string(n) + " does not exist (the archive has 4)";
    EXPECT_EQ(listing(n), "error: " + want);  // nothing printed before the check
    const auto sel = archive->select(n, {});
    ASSERT_FALSE(sel.ok());
    EXPECT_EQ(sel.error().message(), want);
    EXPECT_EQ(sel.error().kind(), zub::ErrorKind::InvalidInput);
  }
}

TEST_F(ListTest, SelectsByExactPath) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> want;  // or the error
    std::string error;
    zub::ErrorKind kind = zub::ErrorKind::InvalidData;
  };
  const std::vector<Case> cases = {
      {{}, {"a.txt", "pic.jpg", "dir", "dir/ln", "hard"}},
      {{"dir", "a.txt", "dir"}, {"a.txt", "dir"}},
      {{"hard", "a.txt"}, {"a.txt", "hard"}},
      {{"zz", "b", "aa", "a.txt"}, {}, "file 'aa' does not exist in the selected snapshot", zub::ErrorKind::NotFound},
      {{"a.txt", "../x", "zz"}, {}, "unsafe path in archive: ../x"},
  };
  for (const Case& c : cases) {
    const auto sel = archive->select(1, c.files);
    if (!c.error.empty()) {
      ASSERT_FALSE(sel.ok()) << c.error;
      EXPECT_EQ(sel.error().message(), c.error);
      EXPECT_EQ(sel.error().kind(), c.kind);
      continue;
    }
    ASSERT_TRUE(sel.ok()) << sel.error().message();
    EXPECT_EQ(names(*sel), c.want);
    for (const auto& s : *sel) {
      EXPECT_FALSE(s.owned.has_value()) << s.entry().name;  // references only
    }
  }
}

TEST_F(ListTest, AHardLinkWithoutItsTargetBecomesACopy) {
  // a.txt is not selected, so the hard link comes back as an owned regular copy.
  const auto one = archive->select(1, {"hard"});
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  const format::FileEntry& e = (*one)[0].entry();
  // The first entry of snapshot 1 is a.txt, the link's target.
  const format::FileEntry& target = *archive->index().snapshots[0].entries.data();
  EXPECT_TRUE((*one)[0].owned.has_value());
  EXPECT_EQ(e.name, "hard");
  // The mode comes from the link entry, 0777 from special; chunks, digest and size come from the
  // target.
  EXPECT_EQ(e.mode, 0777u);
  EXPECT_EQ(e.kind, format::kRegular);
  EXPECT_EQ(e.link, "");
  EXPECT_EQ(e.chunks, target.chunks);
  EXPECT_EQ(e.digest, target.digest);
  EXPECT_EQ(e.size, 10u);

  // No regular entry is named "nowhere", so the copy fails.
  const format::FileEntry orphan = ArchiveBuilder::special("h2", format::kHardLink, "nowhere");
  const std::vector<const format::FileEntry*> list = {&target};
  EXPECT_EQ(hard_link_copy(orphan, list).error().message(), "hard link target is missing");
}

TEST(FormatTime, Table) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  };
  // Covers both leap days, the last minute of year 9999 and a five-digit year, which {:04} pads
  // but does not cut.
  const Case cases[] = {
      {0, "-"},
      {-5, "-"},
      {1, "1970-01-01 00:00 UTC"},
      {951'782'400, "2000-02-29 00:00 UTC"},
      {1'709'251'199, "2024-02-29 23:59 UTC"},
      {1'700'000'000, "2023-11-14 22:13 UTC"},
      {253'402'300'799, "9999-12-31 23:59 UTC"},
      {253'402'300'800, "10000-01-01 00:00 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_time(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace pack
