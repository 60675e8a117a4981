/*
 * Checks entry_info and expected_for on one entry of each kind. They must agree on the ZIP name
 * and kind, entry_info must keep the time and give a mode only when one was recorded, and
 * expected_for must carry the digest that read-back compares.
 */
#include "zip/entries.h"

#include <gtest/gtest.h>

namespace zip {
namespace {

// Every entry gets the same fixed time, so the loop checks seconds and nanos against one value.
format::FileEntry make(std::string name, std::uint8_t kind, std::uint32_t mode) {
  format::FileEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.mode = mode;
  e.mtime = 1'234'567'890;
  e.nanos = 42;
  return e;
}

TEST(ZipEntries, ArchiveEntriesBecomeZipEntries) {
  struct Case {
    format::FileEntry entry;
    std::string zip_name;
    std::uint8_t kind;
    bool has_mode;
    std::uint32_t mode;
  };
  format::FileEntry link = make("d/l", format::kSymlink, format::kNoMode);
  link.link = "../x";
  format::FileEntry file = make("f", format::kRegular, 04755);
  file.digest[0] = 7;
  // "b//" collapses to "b/", a link without a mode keeps none, the setuid bit of 04755 is dropped,
  // and a hard link becomes a plain file.
  const Case cases[] = {
      {make("b//", format::kFolder, 0755), "b/", kFolder, true, 0755},
      {link, "d/l", kSymlink, false, 0},
      {file, "f", kFile, true, 0755},
      {make("copy", format::kHardLink, 0644), "copy", kFile, true, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    const EntryInfo info = entry_info(c.entry);
    EXPECT_EQ(info.zip_name, c.zip_name);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.has_mode, c.has_mode);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.seconds, 1'234'567'890);
    EXPECT_EQ(info.nanos, 42u);
    const Expected want = expected_for(c.entry);
    EXPECT_EQ(want.archive_name, c.entry.name);
    EXPECT_EQ(want.zip_name, c.zip_name);
    EXPECT_EQ(want.kind, c.kind);
  }
  // A folder expects the digest of empty content, and a link the digest of its target text.
  EXPECT_EQ(expected_for(cases[0].entry).digest, zub::blake3::hash({}));
  EXPECT_EQ(expected_for(link).digest, zub::blake3::hash(zub::as_bytes("../x")));
  EXPECT_EQ(expected_for(file).digest, file.digest);
}

}  // namespace
}  // namespace zip
