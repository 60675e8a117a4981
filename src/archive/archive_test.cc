/*
 * Tests opening archives built in memory by ArchiveBuilder: every format version, a header version
 * rewritten over version 3 segments, long index chains, a table of damaged files with their exact
 * errors or recovery warnings, and the footer and header layout. One test hands stored blocks and
 * segments to the system's zstd, xz and b3sum tools to show that they are standard containers.
 * Each case writes its bytes into a TempDir and opens the path. The bad-case test also checks that
 * opening left the file's bytes unchanged.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "archive/testing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pack {
namespace {

using testing::ArchiveBuilder;
using testing::TempDir;

// Reads a whole file and assumes the read succeeds.
zub::Bytes slurp(const std::string& path) { return zub::platform::read_file(path).value(); }

// A sound version 7 archive of `states` states; each later one chained onto the
// previous, copying its list and adding one file.
ArchiveBuilder chained_archive(int states) {
  ArchiveBuilder b;
  b.add_full_snapshot(1'700'000'000, {b.file("a.txt", "alpha"), b.file("b.txt", "bravo bravo")});
  b.finish();
  // The first state is a full segment, and each later one is finished with finish(true) as a
  // chained segment. With 65 states that gives one full segment and 64 chained ones, so the depth
  // is 64.
  for (int s = 1; s < states; ++s) {
    b.add_copying_snapshot(1'700'000'000 + s, {b.file("s" + std::to_string(s), "state " + std::to_string(s))});
    b.finish(true);
  }
  return b;
}

TEST(Archive, OpensEveryVersion) {
  TempDir dir;
  for (std::uint16_t v = 1; v <= 7; ++v) {
    ArchiveBuilder b(v);
    // Versions 1 and 2 get time 0 and a single snapshot; from version 3 on, a second snapshot with
    // its own time is added.
    b.add_full_snapshot(v >= 3 ? 1'600'000'000 : 0, {b.file("one", "first file"), b.file("two", "second")});
    if (v >= 3) b.add_full_snapshot(1'600'000'100, {b.file("three", "third file")});
    const auto st = b.finish();
    const std::string path = dir.path("v" + std::to_string(v) + ".zub");
    testing::write_file(path, b.bytes());
    auto a = Archive::open(path);
    ASSERT_TRUE(a.ok()) << "v" << v << ": " << a.error().message();
    EXPECT_EQ(a->index(), b.index()) << "v" << v;
    EXPECT_EQ(a->version(), v);
    EXPECT_EQ(a->size(), b.bytes().size());
    // A sound archive opens its newest state, so the opened end equals the file length and there
    // is no chain.
    EXPECT_EQ(a->end(), a->size());
    EXPECT_EQ(a->full_length(), st.raw_length);
    EXPECT_EQ(a->chain_length(), 0u);
    EXPECT_EQ(a->depth(), 0u);
  }
}

TEST(Archive, VersionTwoHeaderReadsAZub3Footer) {
  TempDir dir;
  // Version 1 and 2 archives written by later builds carry version 3 segments.
  for (const std::uint16_t header : {1, 2}) {
    ArchiveBuilder b3(3);
    b3.add_full_snapshot(1'650'000'000, {b3.file("x", "some bytes")});
    b3.finish();
    zub::Bytes bytes = b3.bytes();
    // Byte 4 of the header is the format version (encode_header gives 'Z','U','B','2',7,0,0,0), so
    // this turns the file into a version 1 or 2 archive.
    bytes[4] = static_cast<std::uint8_t>(header);
    const std::string path = dir.path("h" + std::to_string(header));
    testing::write_file(path, bytes);
    auto a = Archive::open(path);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->index(), b3.index());
  }
}

TEST(Archive, WalksAChainOfSixtyFourSegments) {
  TempDir dir;
  ArchiveBuilder b = chained_archive(65);
  const std::string path = dir.path("chain.zub");
  testing::write_file(path, b.bytes());
  auto a = Archive::open(path);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->depth(), 64u);
  EXPECT_EQ(a->index(), b.index());
  EXPECT_EQ(a->full_length(), b.states()[0].raw_length);
  std::uint64_t chain = 0;
  for (std::size_t i = 1; i < b.states().size(); ++i) chain += b.states()[i].raw_length;
  EXPECT_EQ(a->chain_length(), chain);
  // 66 entries: the 2 files of the first state plus one file from each of the 64 later states.
  EXPECT_EQ(a->index().last_list().size(), 66u);
}

// The tools of the system read the same blocks, segments and checks.
TEST(Archive, StandardToolsReadTheContainer) {
  TempDir dir;
  ArchiveBuilder b;
  const std::string text(20000, 'q');
  // The same 20000 bytes are stored once as zstd and once as lzma2, so each external decoder must
  // give the identical text back.
  b.add_block(zub::as_bytes(text), codec::kZstd);
  b.add_block(zub::as_bytes(text), codec::kLzma2);
  b.add_chunk(0, 0, 20000);
  b.add_chunk(1, 0, 20000);
  b.add_full_snapshot(1'700'000'000, {b.file("z", "zz")});
  b.finish();
  b.add_copying_snapshot(1'700'000'001, {b.file("y", "yy")});
  b.finish(true);
  const zub::Bytes& bytes = b.bytes();
  // Writes one stored range of the archive to its own file and returns that file's path.
  auto dump = [&](const std::string& name, std::uint64_t offset, std::uint64_t length) {
    testing::write_file(dir.path(name), zub::ByteView(bytes).subspan(offset, length));
    return dir.path(name);
  };
  auto sh = [](const std::string& cmd) { EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd; };
  const auto& blocks = b.index().blocks;
  sh("zstd -q -d -c '" + dump("b0.zst", blocks[0].offset, blocks[0].stored) + "' > '" + dir.path("b0") + "'");
  sh("xz -d -c '" + dump("b1.xz", blocks[1].offset, blocks[1].stored) + "' > '" + dir.path("b1") + "'");
  EXPECT_EQ(slurp(dir.path("b0")), zub::Bytes(text.begin(), text.end()));
  EXPECT_EQ(slurp(dir.path("b1")), zub::Bytes(text.begin(), text.end()));

  for (std::size_t i = 0; i < b.states().size(); ++i) {
    const auto& st = b.states()[i];
    const std::string seg = dump("seg" + std::to_string(i), st.index_offset, st.stored_length);
    sh("zstd -q -d -c '" + seg + "' > '" + seg + ".raw'");
    EXPECT_EQ(slurp(seg + ".raw").size(), st.raw_length);
    // The first 32 hex digits that b3sum prints for a stored segment must equal the footer's
    // check.
    sh("b3sum --no-names '" + seg + "' | cut -c1-32 > '" + seg + ".b3'");
    const Footer f = decode_footer(zub::ByteView(bytes).subspan(st.end - kFooterSize, kFooterSize));
    const zub::Bytes hex = slurp(seg + ".b3");
    EXPECT_EQ(std::string(hex.begin(), hex.begin() + 32), zub::blake3::to_hex(f.check));
  }
}

// How a case damages an archive, and what opening it must say.
struct BadCase {
  const char* what;
  std::function<zub::Bytes()> make;
  // What the error message must be, exactly.
  std::string error;    // empty: opening succeeds (after recovery)
  std::string warning;  // expected standard error, exactly
  // InvalidData unless the case says otherwise; only the version cases expect Unsupported.
  zub::ErrorKind kind = zub::ErrorKind::InvalidData;
};

// Rewrites the footer that ends at `end` through f.
zub::Bytes with_footer(zub::Bytes bytes, std::uint64_t end, const std::function<void(Footer&)>& f) {
  // The bytes are taken by value: this decodes the footer that ends at `end`, edits it, and
  // re-encodes it in place in the copy.
  Footer ft = decode_footer(zub::ByteView(bytes).subspan(end - kFooterSize, kFooterSize));
  f(ft);
  const zub::Bytes enc = encode_footer(ft);
  std::copy(enc.begin(), enc.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end - kFooterSize));
  return bytes;
}

// One state whose stored segment is exactly `stored`.
zub::Bytes single_stored(zub::ByteView stored, std::uint64_t raw_length) {
  ArchiveBuilder b;
  b.file("f", "content");
  b.finish_with_stored(stored, raw_length);
  return b.bytes();
}

// One state whose segment is the given index encoded.
zub::Bytes single_segment(const std::function<void(ArchiveBuilder&, format::Index&)>& build) {
  ArchiveBuilder b;
  build(b, b.index());
  // Index version 3 with no chain link gives a full segment.
  b.finish_with_segment(format::Index::encode_part(b.index(), 3, std::nullopt));
  return b.bytes();
}

zub::Bytes sound_segment() {
  ArchiveBuilder b;
  b.add_full_snapshot(1, {b.file("f", "content")});
  return format::Index::encode_part(b.index(), 3, std::nullopt);
}

std::vector<BadCase> bad_cases() {
  // A sound one-state archive that most cases copy and then damage.
  const zub::Bytes sound = chained_archive(1).bytes();
  const std::string unsupported = "this archive uses zub format v{}, and this zub reads v1 to v7 (made by a newer zub?)";
  // Fills the version into the message, e.g. fmtv(8) gives "this archive uses zub format v8, and
  // this zub reads v1 to v7 (made by a newer zub?)".
  auto fmtv = [&](int v) {
    std::string s = unsupported;
    return s.replace(s.find("{}"), 2, std::to_string(v));
  };
  const zub::Bytes seg = sound_segment();
  const zub::Bytes frame = codec::compress_zstd(seg, 3).value();
  std::vector<BadCase> cases = {
      {"51 bytes", [=] { return zub::Bytes(sound.begin(), sound.begin() + 51); }, "not an zub archive"},
      {"wrong magic", [=] { zub::Bytes b = sound; b[3] = '3'; return b; }, "not an zub archive"},
      {"version 0", [=] { zub::Bytes b = sound; b[4] = 0; return b; }, fmtv(0), "", zub::ErrorKind::Unsupported},
      {"version 8", [=] { zub::Bytes b = sound; b[4] = 8; return b; }, fmtv(8), "", zub::ErrorKind::Unsupported},
      {"footer of zeros", [] { zub::Bytes b = encode_header(); b.resize(52); return b; }, "archive footer is damaged"},
      {"ZUB3 tag in a version 4 archive",
       [] {
         ArchiveBuilder b(4);
         b.add_full_snapshot(5, {b.file("f", "x")});
         b.finish();
         zub::Bytes bytes = b.bytes();
         // The file's last byte is the tag's version character; tag '3' under a version 4 header
         // is refused, as {4, '3', 0} in LayoutRoundTrips shows.
         bytes[bytes.size() - 1] = '3';
         return bytes;
       },
       "archive footer is damaged"},
      {"ZUB2 tag in a version 7 archive", [=] { zub::Bytes b = sound; b.back() = '2'; return b; }, "archive footer is damaged"},
      {"index location overflows",
       [=] { return with_footer(sound, sound.size(), [](Footer& f) { f.index_offset = UINT64_MAX - 3; }); },
       "bad index location"},
      {"index reaches into the footer",
       [=] { return with_footer(sound, sound.size(), [](Footer& f) { f.stored_length += 1; }); }, "bad index location"},
      {"index before the header ends",
       [=] { return with_footer(sound, sound.size(), [](Footer& f) { f.index_offset = 7; }); }, "bad index location"},
      {"raw length above 4 GiB",
       [=] { return with_footer(sound, sound.size(), [](Footer& f) { f.raw_length = (1ull << 32) + 1; }); },
       "bad index location"},
      {"flipped segment byte",
       [=] {
         zub::Bytes b = sound;
         const Footer f = decode_footer(zub::ByteView(b).subspan(b.size() - kFooterSize));
         // Flips one bit in the middle of the stored segment, so its checksum no longer matches.
         b[f.index_offset + f.stored_length / 2] ^= 1;
         return b;
       },
       "archive index checksum mismatch"},
      {"zstd frame with a trailing byte",
       [=] { zub::Bytes s = frame; s.push_back(0); return single_stored(s, seg.size()); },
       "unexpected bytes after the zstd frame"},
      {"two zstd frames",
       [=] { zub::Bytes s = frame; s.insert(s.end(), frame.begin(), frame.end()); return single_stored(s, seg.size()); },
       "unexpected bytes after the zstd frame"},
      {"raw length one too large", [=] { return single_stored(frame, seg.size() + 1); }, "archive index size mismatch"},
      {"raw length one too small", [=] { return single_stored(frame, seg.size() - 1); }, "archive index size mismatch"},
      {"huge counts in a tiny segment",
       [] {
         // A hand-made segment whose snapshot and edit counts are UINT32_MAX while only a few
         // bytes follow; decoding must stop with a truncation error.
         zub::Bytes s;
         zub::put_le<std::uint64_t>(s, 3);
         zub::put_le<std::uint32_t>(s, 0);
         zub::put_le<std::uint32_t>(s, 0);
         zub::put_le<std::uint32_t>(s, UINT32_MAX);  // snapshots
         zub::put_le<std::int64_t>(s, 1);
         zub::put_le<std::uint32_t>(s, UINT32_MAX);  // edits
         ArchiveBuilder b;
         b.finish_with_segment(s);
         return b.bytes();
       },
       "archive metadata is truncated"},
      {"chunk outside its block",
       [] {
         return single_segment([](ArchiveBuilder& b, format::Index& idx) {
           b.add_full_snapshot(1, {b.file("f", "content")});
           // The chunk grows one byte past its block; the entry's size and stored fields become 8,
           // 7 bytes of "content" plus 1, so the chunk bounds are what fail.
           idx.chunks[0].length += 1;
           idx.snapshots[0].entries[0].size = idx.snapshots[0].entries[0].stored = 8;
         });
       },
       "chunk lies outside its block"},
      {"copy edit used twice",
       [] {
         ArchiveBuilder b;
         b.add_full_snapshot(1, {b.file("f", "content"), b.file("g", "more")});
         // The two copy edits are built to overlap, so one base entry is copied twice.
         b.add_snapshot({.time = 2, .edits = {{format::Edit::kCopy, 0, 2}, {format::Edit::kCopy, 1, 1}}});
         b.finish();
         return b.bytes();
       },
       "snapshot copies an entry twice"},
      {"trailing index data",
       [=] {
         zub::Bytes s = seg;
         // One extra zero byte after a complete encoded index.
         s.push_back(0);
         ArchiveBuilder b;
         b.file("f", "content");
         b.finish_with_segment(s);
         return b.bytes();
       },
       "unexpected trailing index data"},
      {"unknown transform id",
       [] {
         return single_segment([](ArchiveBuilder& b, format::Index& idx) {
           b.add_full_snapshot(1, {b.file("f", "content")});
           // Transform id 4 is not one that decoding knows.
           idx.snapshots[0].entries[0].transform = 4;
         });
       },
       "unknown file transform"},
      {"block outside the archive data",
       [] {
         return single_segment([](ArchiveBuilder& b, format::Index& idx) {
           b.add_full_snapshot(1, {b.file("f", "content")});
           // Offset 7 lies inside the 8-byte header, before any block data can start.
           idx.blocks[0].offset = 7;
         });
       },
       "block lies outside the archive data"},
      {"no snapshots",
       [] {
         ArchiveBuilder b;
         b.file("f", "content");
         // Finishing without adding any snapshot.
         b.finish();
         return b.bytes();
       },
       "archive has no snapshots"},
      // Recovery: an earlier complete state is opened with a warning.
      {"interrupted append",
       [] {
         ArchiveBuilder b = chained_archive(1);
         // Appends 1000 bytes of 0xEE after the only state, so the warning counts exactly 1000.
         b.bytes().resize(b.states()[0].end + 1000, 0xEE);  // blocks written, no segment or footer
         return b.bytes();
       },
       "", "warning: ignoring 1000 bytes left by an interrupted update; using the last complete state\n"},
      {"newest segment damaged",
       [] {
         ArchiveBuilder b = chained_archive(2);
         // Damages the newest segment; opening still succeeds, and the empty warning means stderr
         // is not compared here.
         b.bytes()[b.states()[1].index_offset] ^= 0x40;
         return b.bytes();
       },
       "", ""},
      {"earlier segment damaged",
       [] {
         ArchiveBuilder b = chained_archive(3);
         // Damages the middle segment of three. The newest footer and segment still read, but
         // decoding the chain fails, so the warning names the chain's error.
         b.bytes()[b.states()[1].index_offset + 1] ^= 0x40;
         return b.bytes();
       },
       "",
       "warning: the newest index is intact but builds on a damaged one (archive index checksum mismatch); "
       "using the last state that reads completely\n"},
      {"chain of depth 65", [] { return chained_archive(66).bytes(); }, "",
       "warning: the newest index is intact but builds on a damaged one (index chain too long); using the last "
       "state that reads completely\n"},
      {"chained segment that starts before its base ends",
       [] {
         ArchiveBuilder b = chained_archive(1);
         b.add_copying_snapshot(9, {});
         format::ChainLink link{.base_end = b.states()[0].end + 1, .base_blocks = 2, .base_chunks = 2,
                                .base_snapshots = 1, .depth = 1};
         // The link claims its base ends one byte after the first state really ends.
         b.finish_with_segment(format::Index::encode_part(b.index(), 7, link), 1);
         return b.bytes();
       },
       "",
       "warning: the newest index is intact but builds on a damaged one (bad index chain); using the last state "
       "that reads completely\n"},
      {"depth that does not grow by one",
       [] {
         ArchiveBuilder b = chained_archive(2);
         b.add_copying_snapshot(9, {b.file("q", "q")});
         // The base state has depth 1, but the link claims depth 3 instead of 2.
         format::ChainLink link{.base_end = b.states()[1].end, .base_blocks = 4, .base_chunks = 4,
                                .base_snapshots = 2, .depth = 3};
         b.finish_with_segment(format::Index::encode_part(b.index(), 7, link), 3);
         return b.bytes();
       },
       "",
       "warning: the newest index is intact but builds on a damaged one (bad index chain); using the last state "
       "that reads completely\n"},
  };
  return cases;
}

TEST(Archive, BadArchivesFailWithTheirMessageAndStayUntouched) {
  TempDir dir;
  int n = 0;
  for (const BadCase& c : bad_cases()) {
    const zub::Bytes bytes = c.make();
    const std::string path = dir.path("bad" + std::to_string(n++) + ".zub");
    testing::write_file(path, bytes);
    ::testing::internal::CaptureStderr();
    auto a = Archive::open(path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << c.what << ": " << a.error().message();
      // Every recovered open stops before the end of the file.
      EXPECT_LT(a->end(), a->size()) << c.what;
      if (!c.warning.empty()) {
        EXPECT_EQ(err, c.warning) << c.what;
      }
    } else {
      ASSERT_FALSE(a.ok()) << c.what;
      EXPECT_EQ(a.error().message(), c.error) << c.what;
      EXPECT_EQ(a.error().kind(), c.kind) << c.what;
      EXPECT_EQ(err, "") << c.what;
    }
    // Opening must leave the file's bytes as they were.
    EXPECT_EQ(slurp(path), bytes) << c.what;
  }
}

TEST(Archive, RecoveryOpensTheStateBeforeADamagedNewestSegment) {
  TempDir dir;
  ArchiveBuilder b = chained_archive(2);
  ArchiveBuilder one = chained_archive(1);
  // With the newest segment damaged, the segment at the file's end fails too, so this takes the
  // interrupted-update branch and counts every byte after the first state's end.
  b.bytes()[b.states()[1].index_offset] ^= 0x40;
  const std::string path = dir.path("a.zub");
  testing::write_file(path, b.bytes());
  ::testing::internal::CaptureStderr();
  auto a = Archive::open(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(err, "warning: ignoring " + std::to_string(b.bytes().size() - b.states()[0].end) +
                     " bytes left by an interrupted update; using the last complete state\n");
  EXPECT_EQ(a->end(), b.states()[0].end);
  EXPECT_EQ(a->size(), b.bytes().size());
  // The recovered index equals that of a one-state archive built the same way.
  EXPECT_EQ(a->index(), one.index());
}

TEST(Archive, RecoveryFindsATagAcrossAWindowEdge) {
  TempDir dir;
  ArchiveBuilder b = chained_archive(1);
  const std::uint64_t end1 = b.bytes().size();
  // The remains of an interrupted update put the first window's start two bytes
  // before the end of the footer's tag.
  std::mt19937 rng(3);
  // Appends 2^20 − 2 = 1048574 lowercase letters, which can never form the uppercase tag, so the
  // only tag in the tail is the real footer's.
  for (std::uint64_t i = 0; i < (1u << 20) - 2; ++i) b.bytes().push_back(static_cast<std::uint8_t>('a' + rng() % 26));
  const std::string path = dir.path("edge.zub");
  testing::write_file(path, b.bytes());
  ::testing::internal::CaptureStderr();
  auto a = Archive::open(path);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->end(), end1);
  EXPECT_EQ(err, "warning: ignoring 1048574 bytes left by an interrupted update; using the last complete state\n");
}

TEST(Archive, FileErrorsPassThrough) {
  TempDir dir;
  auto a = Archive::open(dir.path("missing.zub"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), zub::ErrorKind::NotFound);
  // The system's error text and the NotFound kind come through unchanged.
  EXPECT_EQ(a.error().message(), "No such file or directory (os error 2)");
}

TEST(Archive, LayoutRoundTrips) {
  // The stored bytes "stored" are 6 long, which gives stored_length 6.
  const Footer f = make_footer(1234, zub::as_bytes("stored"), 99);
  EXPECT_EQ(encode_footer(f).size(), kFooterSize);
  const Footer back = decode_footer(encode_footer(f));
  EXPECT_EQ(back.index_offset, 1234u);
  EXPECT_EQ(back.stored_length, 6u);
  EXPECT_EQ(back.raw_length, 99u);
  EXPECT_EQ(back.check, f.check);
  EXPECT_EQ(back.tag, (Tag{'Z', 'U', 'B', '7'}));
  EXPECT_EQ(encode_header(), (zub::Bytes{'Z', 'U', 'B', '2', 7, 0, 0, 0}));
  struct Case {
    std::uint16_t header;
    char tag;
    int index;  // 0: damaged
  };
  // Header versions 1 and 2 also take tag '3' as index version 3, and header 1 with tag '2' reads
  // as index version 1; any other mismatch, or a header above 7, gives 0.
  const Case cases[] = {{7, '7', 7}, {6, '6', 6}, {5, '5', 5}, {4, '4', 4}, {3, '3', 3}, {2, '3', 3}, {2, '2', 2},
                        {1, '3', 3}, {1, '2', 1}, {4, '3', 0}, {7, '6', 0}, {3, '2', 0}, {1, '4', 0}, {8, '7', 0}};
  for (const Case& c : cases) {
    const auto v = index_version_for(c.header, Tag{'Z', 'U', 'B', static_cast<std::uint8_t>(c.tag)});
    EXPECT_EQ(v.value_or(0), c.index) << c.header << c.tag;
  }
}

}  // namespace
}  // namespace pack
