/*
 * Tests the tree record codec and the TreeEntry helpers. Besides round trips of the shared sample,
 * a raw writer builds records the encoder never would, with counts that disagree with what
 * follows, forbidden names, kind bytes above 3 and descriptor or stream limits, so every refusal
 * of the decoder is checked by message and error kind in one table. Further tests pin the sample's
 * size and hash, what TreeEntry::of copies from a walked input, and the order of all_chunks.
 */
#include "backup/repo/tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backup/repo/record_writer.h"
#include "backup/repo/testing.h"
#include "util/blake3.h"
#include "walk/walk.h"

namespace backup::repo {
namespace {

using testing::id_filled;
using testing::sample_tree;

// The two messages decode_tree gives for a record that ends early and for a field that the layout
// forbids.
constexpr const char* kTruncated = "archive metadata is truncated";
constexpr const char* kDamaged = "tree is damaged or was modified";

// Raw record pieces, so that tests can write what the encoder never would.
struct RawEntry {
  std::string name = "f";
  std::uint8_t kind_byte = 0;
  std::string link;
  // chunk_count is the number written; chunks_present is how many ids actually follow, so the two
  // can disagree.
  std::uint32_t chunk_count = 0;
  std::uint32_t chunks_present = 0;
  bool extras = false;
  // The same split for the security descriptor: the length written against the bytes written.
  std::uint32_t sd_length = 0;
  std::uint32_t sd_present = 0;
  // And for streams: the count written against the streams written, each named stream_name with no
  // chunks.
  std::uint32_t stream_count = 0;
  std::uint32_t streams_present = 0;
  std::string stream_name = "s";
};

// Writes one entry in layout order with a fixed mode and fixed times; the kind part follows
// kind_byte without bit 7, and extras follow only when extras is set, whatever bit 7 says.
void append(W& w, const RawEntry& e) {
  w.str(e.name);
  w.u8(e.kind_byte);
  w.u32(0644);
  w.u64(1);
  w.u32(2);
  w.u64(3);
  w.u32(4);
  w.u64(5);
  w.str(e.link);
  const std::uint8_t kind = e.kind_byte & 0x7F;
  if (kind == 0) {
    w.bytes(id_filled(0xD0));
    w.u32(e.chunk_count);
    for (std::uint32_t i = 0; i < e.chunks_present; ++i) w.bytes(id_filled(static_cast<std::uint8_t>(i)));
  } else if (kind == 1) {
    w.bytes(id_filled(0x51));
  }
  if (e.extras) {
    w.u32(0x20);
    w.u32(e.sd_length);
    w.raw(zub::Bytes(e.sd_present, 0x5D));
    w.u32(e.stream_count);
    for (std::uint32_t i = 0; i < e.streams_present; ++i) {
      w.str(e.stream_name);
      w.u64(1);
      w.bytes(id_filled(0xAD));
      w.u32(0);
    }
  }
}

// A nonzero count_override is written instead of the real number of entries.
zub::Bytes raw_tree(const std::vector<RawEntry>& entries, std::uint32_t count_override = 0) {
  W w;
  w.u32(count_override ? count_override : static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) append(w, e);
  return w.finish();
}

TEST(Tree, EmptyFolderIsFourZeroBytes) {
  EXPECT_EQ(encode_tree({}), (zub::Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(decode_tree(zub::Bytes{0, 0, 0, 0}).value().empty());
}

TEST(Tree, SampleRoundTripsAndIsPinned) {
  const auto entries = sample_tree();
  const zub::Bytes record = encode_tree(entries);
  EXPECT_EQ(encode_tree(entries), record);
  EXPECT_EQ(decode_tree(record).value(), entries);
  // a file entry: 81 bytes + name + link + 32 per chunk
  EXPECT_EQ(encode_tree({entries[0]}).size(), 4 + 81 + 5 + 0 + 64u);
  // the folder's kind byte carries the extras bit, its subtree id comes first
  const std::size_t folder_at = 4 + 81 + 5 + 64;
  // The folder entry opens with its name length (4) and "docs" (4), so its kind byte sits at
  // folder_at + 8.
  EXPECT_EQ(record[folder_at + 4 + 4], 0x81);
  EXPECT_EQ(zub::blake3::to_hex(zub::blake3::hash(record)), "ba729b6bdd190d1bf161dfc5beda7a0c6b09f8608eaa610f0714dc501b70b03a");
}

TEST(Tree, TrailingBytesAreIgnoredAndDuplicatesDecode) {
  // Two identical entries decode: duplicate names are not refused by decode_tree.
  zub::Bytes record = raw_tree({RawEntry{}, RawEntry{}});
  record.push_back(0xFF);
  const auto entries = decode_tree(record).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, entries[1].name);
}

TEST(Tree, EveryPrefixOfTheSampleIsTruncated) {
  const zub::Bytes record = encode_tree(sample_tree());
  for (std::size_t n = 0; n < record.size(); ++n) {
    const auto r = decode_tree(zub::ByteView(record).first(n));
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(r.error().message(), kTruncated) << n;
  }
}

TEST(Tree, EdgeTable) {
  // Kind 0x84 masks to 4, which is refused, but only after the link has been read.
  RawEntry bad_kind_link_cut;
  bad_kind_link_cut.kind_byte = 0x84;
  bad_kind_link_cut.link = "target";
  zub::Bytes link_cut = raw_tree({bad_kind_link_cut});
  link_cut.resize(link_cut.size() - 2);  // the link ends early, before the kind is judged

  struct Case {
    const char* what;
    zub::Bytes record;
    const char* message;  // empty: decodes
  };
  auto one = [](RawEntry e) { return raw_tree({e}); };
  auto named = [](std::string n) { RawEntry e; e.name = std::move(n); return e; };
  // Entries that differ from the default only in their kind byte; 4 and 0x7F both exceed 3 after
  // masking.
  auto kind = [](std::uint8_t k) { RawEntry e; e.kind_byte = k; return e; };
  // Stream-name cases use kind 0x80, a file with extras, with exactly one stream written.
  auto stream_named = [](std::string n) {
    RawEntry e; e.kind_byte = 0x80; e.extras = true; e.stream_count = 1; e.streams_present = 1; e.stream_name = std::move(n); return e;
  };
  // Announces three chunk ids but writes two, so the third read runs out of bytes.
  RawEntry chunks_short; chunks_short.chunk_count = 3; chunks_short.chunks_present = 2;
  RawEntry sd_max; sd_max.kind_byte = 0x80; sd_max.extras = true; sd_max.sd_length = 1048576; sd_max.sd_present = 1048576;
  // One byte over the 1 MiB bound; only 1 MiB is present, but the length check comes first, so the
  // result is damage.
  RawEntry sd_over = sd_max; sd_over.sd_length = 1048577;
  // Kind 0x82, a symbolic link with extras, so no digest or subtree comes before them.
  RawEntry streams_max; streams_max.kind_byte = 0x82; streams_max.extras = true; streams_max.stream_count = 4096; streams_max.streams_present = 4096;
  // 4097 streams are refused by their count before any stream is read.
  RawEntry streams_over = streams_max; streams_over.stream_count = 4097;
  RawEntry folder_extras; folder_extras.kind_byte = 0x81; folder_extras.extras = true;
  // The truncation rows show that counts are never trusted: a huge entry, chunk or stream count
  // with nothing behind it fails as truncated instead of reserving memory.
  const Case cases[] = {
      {"3 bytes", {0, 0, 0}, kTruncated},
      {"count only", {1, 0, 0, 0}, kTruncated},
      {"huge count, no entries", {0xFF, 0xFF, 0xFF, 0xFF}, kTruncated},
      {"name with : and \\", one(named("a:b\\c")), ""},
      {"empty name", one(named("")), kDamaged},
      {"name .", one(named(".")), kDamaged},
      {"name ..", one(named("..")), kDamaged},
      {"name with /", one(named("a/b")), kDamaged},
      {"name not UTF-8", one(named("\xFF\xFE")), "file name is not UTF-8"},
      {"link not UTF-8", [] { RawEntry e; e.kind_byte = 2; e.link = "\xC3"; return raw_tree({e}); }(),
       "file name is not UTF-8"},
      {"kind 4", one(kind(4)), kDamaged},
      {"kind 0x84 after a whole link", one(bad_kind_link_cut), kDamaged},
      {"kind 0x84 with its link cut", link_cut, kTruncated},
      {"kind 0x7F", one(kind(0x7F)), kDamaged},
      {"symbolic link", one(kind(2)), ""},
      {"hard link", one(kind(3)), ""},
      {"folder with extras 0x81", one(folder_extras), ""},
      {"three chunks announced, two present", one(chunks_short), kTruncated},
      {"security descriptor of 1 MiB", one(sd_max), ""},
      {"security descriptor of 1 MiB + 1", one(sd_over), kDamaged},
      {"4096 streams", one(streams_max), ""},
      {"4097 streams", one(streams_over), kDamaged},
      {"stream name empty", one(stream_named("")), kDamaged},
      {"stream name with /", one(stream_named("a/b")), kDamaged},
      {"stream name with :", one(stream_named("a:b")), kDamaged},
      {"stream name with \\", one(stream_named("a\\b")), kDamaged},
      {"stream name fine", one(stream_named("Zone.Identifier")), ""},
      {"huge chunk count", [] { RawEntry e; e.chunk_count = 0xFFFFFFFF; return raw_tree({e}); }(), kTruncated},
      {"4096 streams announced, none present",
       [] { RawEntry e; e.kind_byte = 0x80; e.extras = true; e.stream_count = 4096; return raw_tree({e}); }(),
       kTruncated},
      {"huge descriptor length within bound, bytes missing",
       [] { RawEntry e; e.kind_byte = 0x80; e.extras = true; e.sd_length = 1048576; return raw_tree({e}); }(),
       kTruncated},
  };
  for (const auto& c : cases) {
    const auto r = decode_tree(c.record);
    if (*c.message == 0) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // Every refusal in the table, whether truncation, damage or bad UTF-8, has the invalid-data
    // kind.
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData) << c.what;
  }
}

TEST(Tree, ModeNoneRecordedSurvivesARoundTrip) {
  TreeEntry e;
  e.name = "x";
  e.kind = 2;
  e.mode = kNoMode;
  const auto back = decode_tree(encode_tree({e})).value();
  EXPECT_EQ(back[0].mode, kNoMode);
}

TEST(TreeEntryOf, CopiesTheWalkedInput) {
  pack::InputFile in;
  in.name = "docs/a/b.txt";
  in.kind = 0;
  // of drops the file-type bits of 0100644, leaving 0644.
  in.mode = 0100644;
  in.mtime = 10;
  in.mtime_nanos = 11;
  in.ctime = 12;
  in.ctime_nanos = 13;
  in.size = 14;
  auto extras = std::make_shared<winmeta::Extras>();
  extras->attributes = 0x21;
  in.extras = extras;
  const TreeEntry e = TreeEntry::of(in);
  EXPECT_EQ(e.name, "b.txt");
  EXPECT_EQ(e.mode, 0644u);
  EXPECT_EQ(e.mtime, 10);
  EXPECT_EQ(e.mtime_ns, 11u);
  EXPECT_EQ(e.ctime, 12);
  EXPECT_EQ(e.ctime_ns, 13u);
  EXPECT_EQ(e.size, 14u);
  EXPECT_EQ(e.digest, Id{});
  EXPECT_TRUE(e.chunks.empty());
  ASSERT_TRUE(e.extras.has_value());
  extras->attributes = 0;  // a deep copy: the entry keeps its own
  EXPECT_EQ(e.extras->attributes, 0x21u);

  pack::InputFile folder;
  folder.name = "top";
  folder.kind = 1;
  // A folder's change time is set here but must not be copied.
  folder.ctime = 99;
  folder.ctime_nanos = 98;
  folder.link = "";
  const TreeEntry f = TreeEntry::of(folder);
  EXPECT_EQ(f.name, "top");
  EXPECT_EQ(f.ctime, 0);
  EXPECT_EQ(f.ctime_ns, 0u);
  EXPECT_FALSE(f.extras.has_value());

  pack::InputFile link;
  link.name = "a/l";
  link.kind = 2;
  link.link = "../target";
  // Links drop their change time too; only kind 0 keeps it.
  link.ctime = 5;
  EXPECT_EQ(TreeEntry::of(link).link, "../target");
  EXPECT_EQ(TreeEntry::of(link).ctime, 0);
}

TEST(TreeEntry, AllChunksListsTheFileThenEachStream) {
  TreeEntry e;
  e.chunks = {id_filled(1), id_filled(2)};
  winmeta::Extras x;
  winmeta::Stream s1, s2;
  s1.chunks = {id_filled(3)};
  s2.chunks = {id_filled(4), id_filled(5)};
  x.streams = {s1, s2};
  e.extras = x;
  EXPECT_EQ(e.all_chunks(), (std::vector<Id>{id_filled(1), id_filled(2), id_filled(3), id_filled(4), id_filled(5)}));
}

}  // namespace
}  // namespace backup::repo
