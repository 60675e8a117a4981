/*
 * Tests the ZIP read-back against ZIPs from the writer and from RawZip, a builder for layouts the
 * writer never makes. RawZip::build writes local headers with their data, central headers that
 * point back at them, then before_end, an end record and tail. The ReadBackTest fixture writes
 * each input to a fresh file in a temporary folder and turns each result into a message, so case
 * tables can compare the exact error text. The tests cover end-record search, ZIP64 records,
 * central-directory damage, kinds and modes, deflate damage, flipped and truncated bytes,
 * comparison and the fuzz corpus.
 */
#include "zip/read_back.h"

#include <fcntl.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zip/testing.h"

// The case tables below leave trailing fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zip {
namespace {

using testing::TestEntry;

// A hand-made ZIP for the layouts the writer never produces.
struct RawEntry {
  std::string name;
  std::string data;  // bytes as stored
  std::uint16_t method = kStored;
  std::optional<std::uint32_t> crc;  // default: CRC-32 of data (stored content)
  // 0xDEADBEEF means unset, and build then writes the data length. Any other value goes, as given,
  // into the central header only.
  std::uint32_t compressed = 0xDEADBEEF;    // default: data length
  std::uint32_t uncompressed = 0xDEADBEEF;  // default: data length
  // The high byte of "version made by"; 3 is the Unix host the reader recognises.
  std::uint8_t host = 3;
  // A regular file of mode 0644 in the upper 16 bits.
  std::uint32_t external = 0100644u << 16;
  std::string extra;
  std::optional<std::uint32_t> local_offset;  // default: where the header is
};

// Appends the low `width` bytes of v, least significant first.
void le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

struct RawZip {
  std::vector<RawEntry> entries;
  // Overrides the entry count in the end record; 0xFFFF sends the reader to the ZIP64 records.
  std::optional<std::uint16_t> count;
  std::string tail;  // bytes appended after the end record
  std::string before_end;  // bytes between the central directory and the end record

  std::string build() const {
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const RawEntry& e : entries) {
      // Each local header's offset is kept so the central header can point at it, unless
      // local_offset overrides it.
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      out += "PK\x03\x04";
      le(out, 20, 2);
      le(out, 0x800, 2);
      le(out, e.method, 2);
      // The local header's time, date and CRC stay zero; the reader takes the CRC only from the
      // central header.
      le(out, 0, 4);
      le(out, 0, 4);
      // Local sizes are always the real data length; the size overrides change only the central
      // header.
      le(out, e.data.size(), 4);
      le(out, e.data.size(), 4);
      le(out, e.name.size(), 2);
      le(out, 0, 2);
      out += e.name;
      out += e.data;
    }
    const std::size_t directory = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const RawEntry& e = entries[i];
      out += "PK\x01\x02";
      // Version made by: the host in the high byte, 45 in the low.
      le(out, (std::uint32_t{e.host} << 8) | 45, 2);
      le(out, 20, 2);
      le(out, 0x800, 2);
      le(out, e.method, 2);
      le(out, 0, 4);
      // The default CRC is over the data as stored, which matches only stored entries, so deflated
      // cases pass their own.
      le(out, e.crc.value_or(crc32(0, zub::as_bytes(e.data))), 4);
      le(out, e.compressed == 0xDEADBEEF ? e.data.size() : e.compressed, 4);
      le(out, e.uncompressed == 0xDEADBEEF ? e.data.size() : e.uncompressed, 4);
      le(out, e.name.size(), 2);
      le(out, e.extra.size(), 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, 0, 2);
      le(out, e.external, 4);
      le(out, e.local_offset.value_or(offsets[i]), 4);
      out += e.name;
      out += e.extra;
    }
    // The size is measured before before_end is added, so those bytes sit between the directory
    // and the end record without being counted in either.
    const std::size_t size = out.size() - directory;
    out += before_end;
    out += "PK\x05\x06";
    le(out, 0, 4);
    le(out, count.value_or(entries.size()), 2);
    le(out, count.value_or(entries.size()), 2);
    le(out, size, 4);
    le(out, directory, 4);
    le(out, 0, 2);
    // tail follows the end record with the comment length left at zero; the reader never reads
    // that length.
    out += tail;
    return out;
  }
};

// Raw deflate (window -15) at level 6, finished in one call into a buffer that deflateBound sizes.
std::string raw_deflate(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ReadBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary folder, which TearDown removes through the shell.
    auto dir = zub::platform::current().make_temp_dir(zub::platform::current().temp_dir(), "zub-readback-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { testing::run("rm -rf '" + dir_ + "'"); }

  zub::Result<std::vector<ReadEntry>> read_bytes(const std::string& bytes) {
    // A new numbered file per call keeps the cases of one test from overwriting each other.
    const std::string path = dir_ + fmt::format("/z{}.zip", counter_++);
    testing::write_text(path, bytes);
    auto file = ZUB_TRY(zub::platform::File::open(path, O_RDONLY));
    return read_entries(file);
  }
  std::string message_of(const std::string& bytes) {
    auto r = read_bytes(bytes);
    return r.ok() ? std::string("(read fine)") : r.error().message();
  }

  std::string dir_;
  int counter_ = 0;
};

const std::vector<TestEntry>& sample_entries() {
  // The second entry's content is a license text read from the test machine. The others are a
  // folder, an empty file without a mode and a link.
  static const std::vector<TestEntry> entries = {
      {"dir", kFolder, "", 0755},
      {"dir/text", kFile, testing::read_text("/usr/share/common-licenses/GPL-2"), 0644},
      {"dir/empty", kFile, "", std::nullopt},
      {"dir/link", kSymlink, "text", std::nullopt},
  };
  return entries;
}

TEST_F(ReadBackTest, WrittenZipReadsBackAndVerifies) {
  // More than 10,000 bytes, so the uncompressed content is larger than the 8 KiB read buffer.
  ASSERT_GT(sample_entries()[1].content.size(), 10000u);
  const std::string zip = dir_ + "/sample.zip";
  ASSERT_TRUE(testing::write_zip(zip, sample_entries()).ok());
  auto file = zub::platform::File::open(zip, O_RDONLY);
  ASSERT_TRUE(file.ok());
  auto read = read_entries(*file);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->size(), 4u);
  const ReadEntry& folder = (*read)[0];
  EXPECT_EQ(folder.name, "dir/");
  EXPECT_EQ(folder.kind, kFolder);
  EXPECT_TRUE(folder.has_mode);
  EXPECT_EQ(folder.mode, 0755u);
  EXPECT_EQ(folder.digest, zub::blake3::hash({}));
  const ReadEntry& text = (*read)[1];
  EXPECT_EQ(text.size, sample_entries()[1].content.size());
  EXPECT_EQ(text.digest, zub::blake3::hash(zub::as_bytes(sample_entries()[1].content)));
  EXPECT_EQ(text.mode, 0644u);
  EXPECT_FALSE((*read)[2].has_mode);
  EXPECT_EQ((*read)[2].kind, kFile);
  EXPECT_EQ((*read)[3].kind, kSymlink);
  // The link was given no mode yet reads back with 0755, while the empty file without a mode reads
  // back with none.
  EXPECT_TRUE((*read)[3].has_mode);
  EXPECT_EQ((*read)[3].mode, 0755u);

  EXPECT_TRUE(verify_file(zip, testing::expected_of(sample_entries())).ok());
}

TEST_F(ReadBackTest, EndRecordSearch) {
  const std::string empty = RawZip{}.build();
  // A ZIP with no entries is just its 22-byte end record.
  ASSERT_EQ(empty.size(), 22u);
  auto read = read_bytes(empty);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
  EXPECT_TRUE(compare({}, *read).ok());

  struct Case {
    std::string bytes;
    std::string message;
  };
  // A 21-byte prefix cannot hold a record. A 65,535-byte tail makes the file exactly 22 + 65,535
  // bytes, all inside the search, and 65,536 pushes the record's first byte outside it.
  const Case cases[] = {
      {"", "ZIP end record not found"},
      {empty.substr(0, 21), "ZIP end record not found"},
      {std::string(1000, 'x'), "ZIP end record not found"},
      // a comment up to 65,535 bytes is searched through, no further
      {RawZip{{}, {}, std::string(65535, 'c')}.build(), "(read fine)"},
      {RawZip{{}, {}, std::string(65536, 'c')}.build(), "ZIP end record not found"},
      // the signature with no room for a whole record after it does not count
      {empty + "PK\x05\x06" + std::string(17, '\0'), "(read fine)"},
      {std::string("PK\x05\x06") + std::string(17, '\0'), "ZIP end record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(message_of(c.bytes), c.message);
  }
}

TEST_F(ReadBackTest, Zip64Records) {
  // a ZIP64 end record and locator that point at a central directory
  const auto zip64 = [](std::uint64_t count, std::uint64_t size, std::uint64_t offset, bool good_locator,
                        bool good_record) {
    // The 56-byte record goes at the file start, so offset 56 points just past it at an empty
    // directory. The locator goes in before_end, directly before the end record, and points back
    // at offset 0.
    RawZip z;
    // A saturated count forces the ZIP64 path.
    z.count = 0xFFFF;
    // A bad record carries the locator's signature instead of its own.
    std::string record = good_record ? "PK\x06\x06" : "PK\x06\x07";
    le(record, 44, 8);
    le(record, 45, 2);
    le(record, 45, 2);
    le(record, 0, 4);
    le(record, 0, 4);
    le(record, count, 8);
    le(record, count, 8);
    le(record, size, 8);
    le(record, offset, 8);
    std::string locator = good_locator ? "PK\x06\x07" : "PK\x06\x08";
    le(locator, 0, 4);
    le(locator, 0, 8);  // the record sits at the start of the file
    le(locator, 1, 4);
    z.before_end = locator;
    return record + z.build();
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // With no locator, the end record is at offset 0 with no room before it, and the 30 bytes of
  // padding lack the signature. 2^32 + 1 exceeds the cap, while 2^32 passes it and then fails
  // against the file. A count of 3 over an empty directory is truncated.
  const Case cases[] = {
      {RawZip{{}, 0xFFFF}.build(), "ZIP64 locator missing"},
      {std::string(30, 'x') + RawZip{{}, 0xFFFF}.build(), "ZIP64 locator missing"},
      {zip64(0, 0, 56, false, true), "ZIP64 locator missing"},
      {zip64(0, 0, 56, true, false), "ZIP64 end record missing"},
      {zip64(0, (1ull << 32) + 1, 56, true, true), "ZIP central directory too large"},
      {zip64(0, 1ull << 32, 56, true, true), "failed to fill whole buffer"},
      {zip64(0, 0, 56, true, true), "(read fine)"},
      {zip64(3, 0, 56, true, true), "ZIP central directory truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(c.bytes), c.message);
  }
}

TEST_F(ReadBackTest, CentralDirectoryDamage) {
  const RawEntry good{"f", "content"};
  std::string zip64_one;  // a ZIP64 record with one value only
  // Tag 1, length 8, one value of 7.
  le(zip64_one, 1, 2);
  le(zip64_one, 8, 2);
  le(zip64_one, 7, 8);
  std::string zip64_two = zip64_one;
  // The length byte becomes 16 and a second 7 follows, giving two values.
  zip64_two[2] = 16;
  le(zip64_two, 7, 8);
  std::string runs_past;
  // The record claims 9 bytes of data but only 5 follow, so it runs past the extra field.
  le(runs_past, 0x5455, 2);
  le(runs_past, 9, 2);
  runs_past += "12345";

  struct Case {
    RawZip zip;
    std::string message;
  };
  RawEntry bad_name = good;
  bad_name.name = "\xff\xfe";
  RawEntry bad_extra = good;
  bad_extra.extra = runs_past;
  RawEntry short_zip64 = good;
  // Both sizes are saturated but only one value is supplied, so the second lookup finds no bytes
  // left.
  short_zip64.compressed = short_zip64.uncompressed = 0xFFFFFFFF;
  short_zip64.extra = zip64_one;
  RawEntry both_zip64 = short_zip64;
  both_zip64.extra = zip64_two;
  RawEntry only_compressed = good;
  only_compressed.compressed = 0xFFFFFFFF;
  // Only the compressed size is saturated, so the single value goes to it.
  only_compressed.extra = zip64_one;
  RawEntry bad_local = good;
  // Offset 1 falls inside the first local header, where no signature starts.
  bad_local.local_offset = 1;
  RawEntry method12 = good;
  // Method 12 passes the local header check and is refused afterwards.
  method12.method = 12;
  RawEntry wrong_crc = good;
  wrong_crc.crc = 1234;
  RawEntry wrong_size = good;
  wrong_size.uncompressed = 6;
  RawEntry short_data = good;
  // Only "con" is read, so the count of 3 differs from the 7 expected.
  short_data.compressed = 3;
  RawEntry long_data = good;
  long_data.compressed = 1000;  // takes in what follows, up to the end of the file
  RawEntry tiny_extra = good;
  tiny_extra.extra = "abc";  // fewer than 4 bytes: nothing to walk

  // The second case's end record claims two entries, but only one header follows.
  const std::vector<Case> cases = {
      {RawZip{{good}}, "(read fine)"},
      {RawZip{{good}, 2}, "ZIP central directory truncated"},
      {RawZip{{bad_name}}, "ZIP name is not UTF-8"},
      {RawZip{{bad_extra}}, "bad ZIP extra field"},
      {RawZip{{tiny_extra}}, "(read fine)"},
      {RawZip{{short_zip64}}, "bad ZIP64 field"},
      {RawZip{{both_zip64}}, "(read fine)"},  // 7 bytes, as both values say
      {RawZip{{only_compressed}}, "(read fine)"},
      {RawZip{{bad_local}}, "bad ZIP local header"},
      {RawZip{{method12}}, "unsupported ZIP method"},
      {RawZip{{wrong_crc}}, "ZIP entry f does not match its CRC or size"},
      {RawZip{{wrong_size}}, "ZIP entry f does not match its CRC or size"},
      {RawZip{{short_data}}, "ZIP entry f does not match its CRC or size"},
      {RawZip{{long_data}}, "ZIP entry f does not match its CRC or size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(c.zip.build()), c.message);
  }

  // the two values of a full ZIP64 record are taken in order: uncompressed
  // first, then compressed
  RawEntry sized = good;
  sized.compressed = sized.uncompressed = 0xFFFFFFFF;
  sized.extra.clear();
  le(sized.extra, 1, 2);
  le(sized.extra, 16, 2);
  le(sized.extra, 7, 8);  // uncompressed
  le(sized.extra, 3, 8);  // compressed: only "con" is read
  sized.crc = crc32(0, zub::as_bytes("con"));
  EXPECT_EQ(message_of(RawZip{{sized}}.build()), "ZIP entry f does not match its CRC or size");
  // Byte 4 is the low byte of the first u64, the uncompressed size, which now says 3 and matches
  // what is read.
  sized.extra[4] = 3;  // uncompressed 3 now
  EXPECT_EQ(message_of(RawZip{{sized}}.build()), "(read fine)");

  // a central header without its signature
  std::string bytes = RawZip{{good}}.build();
  const std::size_t central = bytes.find("PK\x01\x02");
  // Changes the last byte of the central header's signature.
  bytes[central + 3] = 9;
  EXPECT_EQ(message_of(bytes), "bad ZIP central directory entry");
  // a name that runs past the directory
  bytes = RawZip{{good}}.build();
  // Offset 28 is the low byte of the name length; 100 runs past the directory's end.
  bytes[central + 28] = 100;
  EXPECT_EQ(message_of(bytes), "ZIP central directory truncated");
}

TEST_F(ReadBackTest, KindsAndModes) {
  struct Case {
    RawEntry entry;
    std::uint8_t kind;
    bool has_mode;
    std::uint32_t mode;
  };
  // A trailing '/' wins over host and mode, and "d3" is a folder only by its Unix type. Setuid
  // survives in 04755. Host 0 ignores the link type bits, and host 11 gives a file with no mode.
  const Case cases[] = {
      {{"d/", "", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 0, 0x10}, kFolder, false, 0},
      {{"d2/", "", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 3, 0100644u << 16}, kFolder, true, 0644},
      {{"l", "target", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 3, 0120777u << 16}, kSymlink, true, 0777},
      {{"d3", "", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 3, 0040700u << 16}, kFolder, true, 0700},
      {{"f", "x", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 3, 0104755u << 16}, kFile, true, 04755},
      {{"w", "x", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 0, 0120777u << 16}, kFile, false, 0},
      {{"n", "x", kStored, {}, 0xDEADBEEF, 0xDEADBEEF, 11, 0}, kFile, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    auto read = read_bytes(RawZip{{c.entry}}.build());
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].kind, c.kind);
    EXPECT_EQ((*read)[0].has_mode, c.has_mode);
    if (c.has_mode) {
      EXPECT_EQ((*read)[0].mode, c.mode);
    }
  }
}

TEST_F(ReadBackTest, DeflateStreamDamage) {
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again\n";
  const std::string deflated = raw_deflate(text);
  // The CRC is over the uncompressed text. uncompressed is set because the default would be the
  // deflated length.
  RawEntry e{"t", deflated, kDeflated, crc32(0, zub::as_bytes(text))};
  e.uncompressed = static_cast<std::uint32_t>(text.size());
  EXPECT_EQ(message_of(RawZip{{e}}.build()), "(read fine)");

  RawEntry cut = e;
  // With half the stream, inflate runs out of input before the final block ends.
  cut.data = deflated.substr(0, deflated.size() / 2);
  auto r = read_bytes(RawZip{{cut}}.build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "incomplete deflate stream");
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::UnexpectedEof);

  RawEntry garbage = e;
  garbage.data = std::string(40, '\xff');  // block type 3 does not exist
  r = read_bytes(RawZip{{garbage}}.build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "corrupt deflate stream");
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidInput);
}

// Every byte of a written entry's data, changed, makes the read-back fail
// with one of the three content errors.
TEST_F(ReadBackTest, EveryFlippedDataByteIsCaught) {
  const std::vector<TestEntry> entries = {
      {"a.txt", kFile, testing::read_text("/usr/share/common-licenses/Apache-2.0").substr(0, 3000), 0644},
      {"stored-link", kSymlink, "a.txt", std::nullopt},
  };
  const std::string zip = dir_ + "/flip.zip";
  ASSERT_TRUE(testing::write_zip(zip, entries).ok());
  const std::string good = testing::read_text(zip);
  const auto data_range = [&](std::size_t local) {
    // The name and extra lengths at offsets 26 and 28 place the data start after the 30-byte local
    // header.
    const std::size_t n = static_cast<unsigned char>(good[local + 26]) | (static_cast<unsigned char>(good[local + 27]) << 8);
    const std::size_t e = static_cast<unsigned char>(good[local + 28]) | (static_cast<unsigned char>(good[local + 29]) << 8);
    return local + 30 + n + e;
  };
  const std::size_t first = data_range(0);
  // Searching from the first data's start finds the second entry's local header.
  const std::size_t second_header = good.find("PK\x03\x04", first);
  ASSERT_NE(second_header, std::string::npos);
  const std::size_t second = data_range(second_header);
  // The central directory starts here, and every data byte lies before it.
  const std::size_t end = good.find("PK\x01\x02");
  std::vector<std::size_t> positions;
  // The positions cover each entry's data up to the next header, including anything between.
  for (std::size_t i = first; i < second_header; ++i) positions.push_back(i);
  for (std::size_t i = second; i < end; ++i) positions.push_back(i);
  ASSERT_GT(positions.size(), 100u);

  const std::string crc_or_size = "ZIP entry a.txt does not match its CRC or size";
  const std::string link_crc = "ZIP entry stored-link does not match its CRC or size";
  for (const std::size_t at : positions) {
    std::string bad = good;
    // Inverts every bit of one byte at a time.
    bad[at] = static_cast<char>(bad[at] ^ 0xFF);
    const std::string m = message_of(bad);
    // Which of the four messages appears depends on the entry and on whether the change breaks a
    // deflate stream.
    EXPECT_THAT(m, ::testing::AnyOf(crc_or_size, link_crc, "corrupt deflate stream", "incomplete deflate stream"))
        << "byte " << at;
  }
}

TEST_F(ReadBackTest, TruncatedFilesFail) {
  const std::string zip = dir_ + "/cut.zip";
  ASSERT_TRUE(testing::write_zip(zip, {{"x", kFile, "some content here", 0644}, {"y", kFolder, "", std::nullopt}}).ok());
  const std::string good = testing::read_text(zip);
  // Each prefix, from empty to one byte short, must fail; once the end record is cut into, the
  // backward search cannot reach its signature.
  for (std::size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(read_bytes(good.substr(0, length)).ok()) << length;
  }
}

TEST_F(ReadBackTest, ComparisonWithTheExport) {
  // The expected list is built from the same sample the writer used.
  const std::vector<Expected> exported = testing::expected_of(sample_entries());
  const std::string zip = dir_ + "/sample.zip";
  ASSERT_TRUE(testing::write_zip(zip, sample_entries()).ok());
  auto file = zub::platform::File::open(zip, O_RDONLY);
  ASSERT_TRUE(file.ok());
  auto read = read_entries(*file);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(compare(exported, *read).ok());

  // Applies a change to a copy of the read entries and returns compare's message, or "(verified)"
  // on success.
  const auto changed = [&](auto change) {
    std::vector<ReadEntry> copy = *read;
    change(copy);
    auto r = compare(exported, copy);
    return r.ok() ? std::string("(verified)") : r.error().message();
  };
  EXPECT_EQ(changed([](auto& v) { v.pop_back(); }), "ZIP verification: wrong number of entries");
  EXPECT_EQ(changed([](auto& v) { v.push_back(v.back()); }), "ZIP verification: wrong number of entries");
  // "dir" lacks the folder's slash and so differs from "dir/"; a change of letter case counts as a
  // difference too.
  EXPECT_EQ(changed([](auto& v) { v[0].name = "dir"; }), "ZIP verification failed for dir");
  EXPECT_EQ(changed([](auto& v) { v[1].name = "dir/Text"; }), "ZIP verification failed for dir/text");
  EXPECT_EQ(changed([](auto& v) { v[2].kind = kSymlink; }), "ZIP verification failed for dir/empty");
  EXPECT_EQ(changed([](auto& v) { v[3].digest[0] ^= 1; }), "ZIP verification failed for dir/link");
  // Mode and size may differ without failing the comparison.
  EXPECT_EQ(changed([](auto& v) { v[1].mode = 0; v[1].size = 1; }), "(verified)");  // not compared

  // a folder named with trailing slashes in the archive is expected as one "/"
  EXPECT_EQ(expected_folder("b//").zip_name, "b/");
  EXPECT_EQ(expected_symlink("l", "../x").digest, zub::blake3::hash(zub::as_bytes("../x")));

  // Opening a missing file fails with NotFound before anything is read.
  auto missing = verify_file(dir_ + "/missing.zip", exported);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), zub::ErrorKind::NotFound);
}

// The fuzzer's corpus: ZIPs made by Python's zipfile (seed*) read fine, and
// every other input gives entries or an error.
TEST_F(ReadBackTest, FuzzCorpusReplays) {
  // beside this file, wherever the test runs from
  const std::string here = __FILE__;
  const std::string folder = here.substr(0, here.rfind('/') + 1) + "testdata/read_back";
  auto names = zub::platform::current().list_dir(folder);
  ASSERT_TRUE(names.ok()) << names.error().message();
  std::size_t seeds = 0;
  for (const auto& entry : *names) {
    SCOPED_TRACE(entry.name);
    const std::string bytes = testing::read_text(folder + "/" + entry.name);
    auto r = read_bytes(bytes);
    // Names starting with "seed" must read fine with two entries each. Any other input may fail,
    // but only with a non-empty message.
    if (entry.name.rfind("seed", 0) == 0) {
      ++seeds;
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->size(), 2u);
    } else if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // Exactly three seed files must be present.
  EXPECT_EQ(seeds, 3u);
}

}  // namespace
}  // namespace zip
