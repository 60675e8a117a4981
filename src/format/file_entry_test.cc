/*
 * Round-trip and rejection tests for the file entry record codec and the hard-link check.
 * `write_file_entry` output is fed to `read_file_entry` with a version, a metadata flag and a
 * chunk table, and the result must equal the input, or fail with a given `InvalidData` message.
 * Chunk tables here carry only lengths, so a file's size is checked against the sum of the lengths
 * of the chunks it lists. `check_hard_links` is run on ordered lists of entries.
 */
#include "format/file_entry.h"

#include <gtest/gtest.h>

#include <functional>

#include "format/testing.h"

namespace format {
namespace {

// Builds a table whose chunks carry only a length, which is all the entry reader's size checks
// look at.
std::vector<ChunkRef> chunk_table(std::vector<std::uint32_t> lengths) {
  std::vector<ChunkRef> t;
  for (auto l : lengths) t.push_back({.length = l});
  return t;
}

// A regular file touching edge values: a non-ASCII name, a negative mtime, the largest valid
// nanos, and a repeated chunk index.
FileEntry sample() {
  FileEntry e;
  e.name = "docs/ünïcode.txt";
  // Chunks 0, 1, 0 of the ten-byte table add up to 10 + 10 + 10 = 30.
  e.size = 30;
  e.stored = 30;
  e.mtime = -12345;
  e.digest = zub::blake3::hash(zub::as_bytes("x"));
  e.chunks = {0, 1, 0};
  e.mode = 0644;
  e.nanos = 999'999'999;
  return e;
}

TEST(FileEntry, RoundTripsWithAndWithoutMetadata) {
  const auto table = chunk_table({10, 10});
  std::vector<FileEntry> entries = {sample()};
  FileEntry folder;
  folder.name = "docs";
  folder.kind = kFolder;
  folder.digest = empty_digest();
  FileEntry link = folder;
  link.name = "l";
  link.kind = kSymlink;
  // 4096 bytes is accepted, while the 4097-byte target in RefusesBadRecords is refused.
  link.link = std::string(4096, 'x');
  FileEntry hard = link;
  hard.kind = kHardLink;
  hard.link = "docs/ünïcode.txt";
  hard.mode = kNoMode;
  entries.push_back(folder);
  entries.push_back(link);
  entries.push_back(hard);

  for (const bool metadata : {false, true}) {
    for (const FileEntry& e : entries) {
      // Without metadata only regular entries are round-tripped.
      if (!metadata && e.kind != kRegular) continue;
      zub::Bytes out;
      write_file_entry(out, e, metadata);
      Reader r(out);
      auto back = read_file_entry(r, 7, metadata, table);
      ASSERT_TRUE(back.ok()) << back.error().message();
      FileEntry want = e;
      // Without metadata, mode and nanos are not stored, so they read back as `kNoMode` and 0.
      if (!metadata) want.mode = kNoMode, want.nanos = 0;
      EXPECT_EQ(*back, want);
      // Each record must be consumed exactly, leaving no trailing bytes.
      EXPECT_TRUE(r.at_end());
    }
  }
}

// A version 1 record has no stored size or transform of its own: the reader sets stored to the
// chunk sum (5 + 7 = 12) and transform to 0.
TEST(FileEntry, VersionOneHasNoTransform) {
  const auto table = chunk_table({5, 7});
  FileEntry e = testing::make_file("a", table, {0, 1});
  zub::Bytes out;
  testing::write_entry_v(out, e, 1, false);
  Reader r(out);
  auto back = read_file_entry(r, 1, false, table);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->stored, 12u);
  EXPECT_EQ(back->transform, 0);

  e.size = 13;  // chunks must add up to the size
  out.clear();
  testing::write_entry_v(out, e, 1, false);
  Reader r2(out);
  EXPECT_EQ(read_file_entry(r2, 1, false, table).error().message(), "file size does not match its chunks");
}

// An empty `want` means the record must decode. The paired version cases show that transform 1 is
// accepted at version 2, 2 is refused at 3 but accepted at 4, 3 is refused at 5 but accepted at 6,
// and 4 is refused at 7. The table gives 100 + 50 = 150 chunk bytes, so transform 3 with size 151
// changes the length and transform 2 with size 10 is refused. Mode 4095 (07777) passes and 4096
// does not. A folder needs no data and `empty_digest()`.
TEST(FileEntry, RefusesBadRecords) {
  const auto table = chunk_table({100, 50});
  struct Case {
    const char* want;
    std::uint16_t version;
    std::function<void(FileEntry&)> change;
    bool metadata = true;
  };
  const std::vector<Case> cases = {
      {"", 7, [](FileEntry&) {}},
      {"untransformed file size mismatch", 7, [](FileEntry& e) { e.stored = e.size + 1; }},
      {"unknown file transform", 3, [](FileEntry& e) { e.transform = 2; e.size = 200; }},
      {"", 4, [](FileEntry& e) { e.transform = 2; e.size = 200; }, false},
      {"unknown file transform", 5, [](FileEntry& e) { e.transform = 3; }},
      {"", 6, [](FileEntry& e) { e.transform = 3; }, false},
      {"unknown file transform", 7, [](FileEntry& e) { e.transform = 4; }},
      {"", 2, [](FileEntry& e) { e.transform = 1; e.size = 10; }, false},
      {"transformed file exceeds resource limits", 7,
       [](FileEntry& e) { e.transform = 1; e.size = (64 << 20) + 1; }},
      {"transformed file expands a non-expanding transform", 7, [](FileEntry& e) { e.transform = 2; e.size = 10; }},
      {"transformed file changes a length-preserving transform", 7,
       [](FileEntry& e) { e.transform = 3; e.size = 151; }},
      {"file refers to a missing chunk", 7, [](FileEntry& e) { e.chunks.push_back(2); }},
      {"file size does not match its chunks", 7, [](FileEntry& e) { e.chunks.pop_back(); }},
      {"unknown entry kind", 7, [](FileEntry& e) { e.kind = 4; }},
      {"invalid permission bits", 7, [](FileEntry& e) { e.mode = 4096; }},
      {"", 7, [](FileEntry& e) { e.mode = 4095; }},
      {"invalid sub-second timestamp", 7, [](FileEntry& e) { e.nanos = 1'000'000'000; }},
      {"directories and links carry no data", 7, [](FileEntry& e) { e.kind = kFolder; }},
      {"directories and links carry no data", 7,
       [](FileEntry& e) { e.kind = kFolder, e.size = e.stored = 0, e.chunks.clear(), e.digest = {}; }},
      {"", 7, [](FileEntry& e) { e.kind = kFolder, e.size = e.stored = 0, e.chunks.clear(), e.digest = empty_digest(); }},
      {"invalid link target", 7,
       [](FileEntry& e) {
         e.kind = kSymlink, e.size = e.stored = 0, e.chunks.clear(), e.digest = empty_digest();
         e.link = std::string(4097, 'a');
       }},
      {"invalid link target", 7,
       [](FileEntry& e) {
         e.kind = kHardLink, e.size = e.stored = 0, e.chunks.clear(), e.digest = empty_digest();
         e.link = std::string("a\0b", 3);
       }},
      {"invalid link target", 7,
       [](FileEntry& e) { e.kind = kSymlink, e.size = e.stored = 0, e.chunks.clear(), e.digest = empty_digest(); }},
      {"file name is not UTF-8", 7, [](FileEntry& e) { e.name = "\xff"; }},
  };
  for (const Case& c : cases) {
    FileEntry e = testing::make_file("f", table, {0, 1});
    c.change(e);
    zub::Bytes out;
    write_file_entry(out, e, c.metadata);
    Reader r(out);
    auto got = read_file_entry(r, c.version, c.metadata, table);
    // `want` is a C string, so a first byte of 0 marks a case that must succeed.
    if (*c.want == 0) {
      EXPECT_TRUE(got.ok()) << got.error().message() << " v" << c.version;
    } else {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
      // Every refusal must be reported as invalid data, not as another error kind.
      EXPECT_EQ(got.error().kind(), zub::ErrorKind::InvalidData);
    }
  }
}

TEST(FileEntry, StoredMismatchIsRefusedBeforeChunksAreRead) {
  FileEntry e = sample();
  // Size 30 against stored 29 trips the untransformed-size check.
  e.stored = e.size - 1;
  zub::Bytes out;
  write_file_entry(out, e, false);
  out.resize(out.size() - 4 * e.chunks.size());  // the chunk indices are not there
  Reader r(out);
  EXPECT_EQ(read_file_entry(r, 7, false, chunk_table({10, 10})).error().message(),
            "untransformed file size mismatch");
}

// Three million indices of the one-byte chunk give a size of 3,000,000, so a large table must
// decode in full.
TEST(FileEntry, ManyChunkIndicesAndCountsTheDataCannotBack) {
  const auto table = chunk_table({1});
  FileEntry e;
  e.name = "big";
  e.chunks.assign(3'000'000, 0);
  e.size = e.stored = 3'000'000;
  zub::Bytes out;
  write_file_entry(out, e, false);
  Reader r(out);
  auto back = read_file_entry(r, 7, false, table);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->chunks.size(), 3'000'000u);

  // A count of 2^32 - 1 in a few bytes fails as truncated, without reserving it.
  zub::Bytes tiny;
  e.chunks.clear();
  write_file_entry(tiny, e, false);
  // With no chunks, the last four bytes written are the chunk count.
  tiny[tiny.size() - 4] = tiny[tiny.size() - 3] = tiny[tiny.size() - 2] = tiny[tiny.size() - 1] = 0xFF;
  Reader r2(tiny);
  // The reader must run out of bytes instead of reserving room for the claimed count.
  EXPECT_EQ(read_file_entry(r2, 7, false, table).error().message(), "archive metadata is truncated");
}

// A hard link must name a regular file that comes earlier in the list. A link to a folder, a
// symlink, another hard link, or a later file fails. A symlink's target is not checked against the
// list, so the "zz" case passes.
TEST(FileEntry, HardLinksNameEarlierRegularFiles) {
  auto entry = [](const char* name, std::uint8_t kind, const char* link = "") {
    FileEntry e;
    e.name = name;
    e.kind = kind;
    e.link = link;
    return e;
  };
  struct Case {
    std::vector<FileEntry> list;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{entry("b", kHardLink, "a"), entry("a", kRegular)}, false},
      {{entry("a", kRegular), entry("b", kHardLink, "a")}, true},
      {{entry("a", kFolder), entry("b", kHardLink, "a")}, false},
      {{entry("a", kSymlink, "x"), entry("b", kHardLink, "a")}, false},
      {{entry("a", kRegular), entry("b", kHardLink, "a"), entry("c", kHardLink, "b")}, false},
      {{entry("a", kFolder), entry("b", kSymlink, "zz")}, true},
  };
  for (const Case& c : cases) {
    std::vector<const FileEntry*> refs;
    for (const auto& e : c.list) refs.push_back(&e);
    // The check takes pointers, as `Snapshot::apply` produces.
    const auto got = check_hard_links(refs);
    EXPECT_EQ(got.ok(), c.passes);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "hard link does not name an earlier regular file");
    }
  }
}

}  // namespace
}  // namespace format
