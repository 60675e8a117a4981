// The ZIPs the writer makes, as real readers see them: unzip and Python's
// zipfile (through /usr/bin/python3).
#include "zip/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zip/testing.h"
#include "zip/writer_internal.h"

namespace zip {
namespace {

using testing::TestEntry;
using ::testing::HasSubstr;

// Prints one JSON object: the entries as zipfile sees them, the result of
// testzip and the hex of every entry's content.
constexpr const char* kPythonDump = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    out = {"testzip": z.testzip(), "entries": []}
    for i in z.infolist():
        out["entries"].append({
            "name": i.filename, "external_attr": i.external_attr,
            "create_system": i.create_system, "create_version": i.create_version,
            "extract_version": i.extract_version, "compress_type": i.compress_type,
            "flag_bits": i.flag_bits, "date_time": list(i.date_time),
            "file_size": i.file_size, "crc": i.CRC, "extra": i.extra.hex(),
            "header_offset": i.header_offset,
            "content": z.read(i).hex() if i.file_size < 1 << 20 else None,
        })
    print(json.dumps(out))
)PY";

// A fresh temporary directory per test holds the Python script and every ZIP the test writes.
// SetUp writes dump.py into it once, so python_dump can run against any path inside, and TearDown
// removes the directory with everything in it, including the file that starts after a 4 GiB hole.
class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // make_temp_dir adds the "zub-zip-test-" prefix under the platform's temp dir. The ASSERT ends
    // SetUp early, so the test body is skipped if the directory could not be made.
    auto dir = zub::platform::current().make_temp_dir(zub::platform::current().temp_dir(), "zub-zip-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    testing::write_text(dir_ + "/dump.py", kPythonDump);
  }
  void TearDown() override { testing::run("rm -rf '" + dir_ + "'"); }

  // Runs dump.py on `zip` and parses its one line of JSON. A nonzero exit is recorded as a
  // non-fatal failure and gives an empty json value, so the caller's own size and contains checks
  // fail instead of the parser being handed Python's error text.
  nlohmann::json python_dump(const std::string& zip) {
    const testing::Run r = testing::run("/usr/bin/python3 '" + dir_ + "/dump.py' '" + zip + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return {};
    return nlohmann::json::parse(r.output);
  }

  std::string dir_;
};

// Two lowercase hex digits per byte, the same form as Python's bytes.hex(). For example "x" gives
// "78", and empty content gives "", as a reader reports for folders and empty files.
std::string hex(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The DOS date and time a reader should show: the UTC calendar time of the
// clamped seconds, with odd seconds rounded down.
std::vector<int> expected_date_time(std::int64_t seconds) {
  // The bounds are 1980-01-01 00:00:00 and 2107-12-31 23:59:58, per the time test's own case
  // comments. For example, seconds 1 clamps to 315532800 and shows as 1980-01-01 00:00:00, and
  // 7258118400 clamps to 4354819198.
  const std::int64_t t = std::clamp<std::int64_t>(seconds, 315532800, 4354819198);
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  // Year and month are shifted to match Python's date_time tuple. DOS time stores seconds in
  // 2-second steps, so 59 is expected as 58.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2};
}

// Names as the ZIP shows them.
std::string info_of_name(const TestEntry& e) { return testing::info_of(e).zip_name; }

// One ZIP holds every kind of entry: a folder with a mode, a folder name with a doubled slash, a
// large text file with nanoseconds, a binary, an empty file, a one-byte file, a non-ASCII name and
// a symbolic link. It is then checked by both unzip and zipfile.
TEST_F(ZipWriterTest, RealReadersAcceptEveryKind) {
  const std::string text = testing::read_text("/usr/share/common-licenses/GPL-3");
  const std::string binary = testing::read_text("/bin/ls");
  // Content comes from system files. These asserts stop the test if either read gave nothing,
  // which would make the content checks trivial.
  ASSERT_FALSE(text.empty());
  ASSERT_FALSE(binary.empty());
  // Fields are name, kind, content, mode, then the optional seconds and nanos, as the time test
  // shows. "empty-dir//" is expected back under the name info_of gives, which goes through the
  // folder naming that collapses trailing slashes.
  const std::vector<TestEntry> entries = {
      {"docs", kFolder, "", 0755},
      {"empty-dir//", kFolder, "", std::nullopt},
      {"docs/GPL-3", kFile, text, 0644, 1'600'000'001, 123456789},
      {"docs/ls", kFile, binary, 04755},
      {"docs/empty", kFile, "", std::nullopt},
      {"docs/one", kFile, "x", 0600},
      {"docs/Grüße.txt", kFile, "unicode name\n", 0644},
      {"docs/link", kSymlink, "GPL-3", std::nullopt},
  };
  const std::string zip = dir_ + "/all.zip";
  ASSERT_TRUE(testing::write_zip(zip, entries).ok());

  const testing::Run t = testing::run("unzip -t '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_THAT(t.output, HasSubstr("No errors detected"));

  const nlohmann::json dump = python_dump(zip);
  ASSERT_TRUE(dump.contains("entries"));
  // zipfile's testzip returns None, which is JSON null, only when every entry's content reads back
  // with a matching CRC.
  EXPECT_TRUE(dump["testzip"].is_null());
  ASSERT_EQ(dump["entries"].size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TestEntry& e = entries[i];
    const nlohmann::json& got = dump["entries"][i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(got["name"], info_of_name(e));
    // Bit 11 (0x800, UTF-8 names) is expected on every entry, the plain ASCII names included.
    EXPECT_EQ(got["flag_bits"], 0x800);
    EXPECT_EQ(got["date_time"].get<std::vector<int>>(), expected_date_time(e.seconds));
    // A folder reports size 0 and empty content whatever content its TestEntry carries.
    EXPECT_EQ(got["file_size"], e.kind == kFolder ? 0 : e.content.size());
    EXPECT_EQ(got["content"], hex(e.kind == kFolder ? "" : e.content));
    // Only files with content are expected deflated (method 8). Empty files, folders and the
    // symbolic link, whose content is its target, come back stored (method 0).
    const bool deflated = e.kind == kFile && !e.content.empty();
    EXPECT_EQ(got["compress_type"], deflated ? 8 : 0);
    EXPECT_EQ(got["extract_version"], 20);
    // Unix (3) as creating system only where there are Unix attributes to carry: a given mode, or
    // any symbolic link. Otherwise MS-DOS (0). Version made by is 4.5 throughout, while version
    // needed stays 2.0 because nothing here needs ZIP64.
    const bool unix_attrs = e.mode.has_value() || e.kind == kSymlink;
    EXPECT_EQ(got["create_system"], unix_attrs ? 3 : 0);
    EXPECT_EQ(got["create_version"], 45);
  }
  // "ls" keeps its permission bits but not set-user-id
  EXPECT_EQ(dump["entries"][3]["external_attr"].get<std::uint32_t>() >> 16, 0100755u);
}

// Each case names the full external attributes expected. The upper 16 bits carry the Unix type and
// permission bits (0100000 file, 0040000 folder, 0120000 link); 0x10 is the MS-DOS folder bit.
// Cases with no mode show the defaults: 0 for a file, just 0x10 for a folder, 0755 for a link.
TEST_F(ZipWriterTest, ExternalAttributesAndVersionMadeBy) {
  struct Case {
    std::uint8_t kind;
    std::optional<std::uint32_t> mode;
    std::uint32_t external;
    int system;
  };
  const Case cases[] = {
      {kFile, 04755, 0100755u << 16, 3},
      {kFile, std::nullopt, 0, 0},
      {kFolder, std::nullopt, 0x10, 0},
      {kFolder, 0755, (0040755u << 16) | 0x10, 3},
      {kSymlink, std::nullopt, 0120755u << 16, 3},
      {kSymlink, 0777, 0120777u << 16, 3},
  };
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A symbolic link gets "t" as its target; the others get "data", which a folder does not keep.
    entries.push_back({fmt::format("e{}", i), cases[i].kind, cases[i].kind == kSymlink ? "t" : "data", cases[i].mode});
  }
  const std::string zip = dir_ + "/attrs.zip";
  ASSERT_TRUE(testing::write_zip(zip, entries).ok());
  const nlohmann::json dump = python_dump(zip);
  ASSERT_EQ(dump["entries"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dump["entries"][i]["external_attr"].get<std::uint32_t>(), cases[i].external);
    EXPECT_EQ(dump["entries"][i]["create_system"], cases[i].system);
  }
  // unzip -Z -v reads the same attributes and the UTF-8 flag
  const testing::Run v = testing::run("unzip -Z -v '" + zip + "'");
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_THAT(v.output, HasSubstr("Unix file attributes (100755 octal)"));
  EXPECT_THAT(v.output, HasSubstr("Unix file attributes (120755 octal)"));
  EXPECT_THAT(v.output, HasSubstr("Unix file attributes (040755 octal)"));
  EXPECT_THAT(v.output, ::testing::ContainsRegex("MS-DOS file attributes \\(10 hex\\): +dir"));
  EXPECT_THAT(v.output, ::testing::ContainsRegex("version of encoding software: +4.5"));
  EXPECT_THAT(v.output, ::testing::ContainsRegex("minimum software version required to extract: +2.0"));
  EXPECT_THAT(v.output, HasSubstr("A subfield with ID 0x5455 (universal time) and 5 data bytes"));
  EXPECT_THAT(v.output, HasSubstr("A subfield with ID 0x000a (PKWARE Win32) and 32 data bytes"));
}

// The time records as Python parses them out of the central extra field.
constexpr const char* kPythonTimes = R"PY(
import json, struct, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        ext, ntfs, extra = None, None, i.extra
        while len(extra) >= 4:
            tag, ln = struct.unpack("<HH", extra[:4])
            body = extra[4:4 + ln]
            if tag == 0x5455 and ln == 5 and body[0] == 1:
                ext = struct.unpack("<i", body[1:5])[0]
            if tag == 0x000A and ln == 32:
                assert struct.unpack("<IHH", body[:8]) == (0, 1, 24)
                m, a, c = struct.unpack("<QQQ", body[8:32])
                assert m == a == c
                ntfs = str(m)
            extra = extra[4 + ln:]
        out.append({"date_time": list(i.date_time), "ext": ext, "ntfs": ntfs})
print(json.dumps(out))
)PY";

// Each case is an empty file, so only its time records differ. Cases sit on the edges of DOS time
// (1980 to 2107), of the i32 extended timestamp, and of the u64 NTFS time counted in 100 ns units
// from 1601.
TEST_F(ZipWriterTest, TimeRecordsAndDosTimeEdges) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {0, 0},                          // 1980-01-01 00:00:00, ext 0
      {1, 0},                          // odd seconds round down
      {315532799, 0},                  // just before the DOS epoch
      {315532800, 0},                  // the DOS epoch itself
      {1'700'000'001, 123456789},      // fine nanoseconds: 100 ns kept in NTFS
      {2147483647, 0},                 // last i32 second
      {2147483648, 0},                 // 2^31: no extended timestamp
      {-2147483648, 0},                // first i32 second
      {7258118400, 0},                 // year 2200: clamps to 2107-12-31 23:59:58
      {4354819199, 0},                 // one past the last DOS second
      {-11644473600, 500},             // 1601-01-01: NTFS time 5
      {-11644473601, 0},               // before 1601: no NTFS record
      {1833029933770, 0},              // the last second the NTFS time can hold
      {1833029933770, 999999999},      // ... whose 100 ns units overflow
      {1833029933771, 0},              // the product overflows
  };
  std::vector<TestEntry> entries;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    entries.push_back({fmt::format("t{}", i), kFile, "", std::nullopt, cases[i].seconds, cases[i].nanos});
  }
  const std::string zip = dir_ + "/times.zip";
  ASSERT_TRUE(testing::write_zip(zip, entries).ok());
  testing::write_text(dir_ + "/times.py", kPythonTimes);
  const testing::Run r = testing::run("/usr/bin/python3 '" + dir_ + "/times.py' '" + zip + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  const nlohmann::json got = nlohmann::json::parse(r.output);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(got[i]["date_time"].get<std::vector<int>>(), expected_date_time(c.seconds));
    // The extended timestamp is expected only when the seconds fit an i32. For example 2147483647
    // is kept, and 2147483648 gives no 0x5455 record.
    const bool fits32 = c.seconds >= INT32_MIN && c.seconds <= INT32_MAX;
    if (fits32) {
      EXPECT_EQ(got[i]["ext"], c.seconds);
    } else {
      EXPECT_TRUE(got[i]["ext"].is_null());
    }
    // the NTFS time in exact (128-bit) arithmetic, absent where it cannot fit
    if (c.seconds < -11644473600) {
      EXPECT_TRUE(got[i]["ntfs"].is_null());
      continue;
    }
    // Worked example: -11644473600 with 500 ns gives 0 * 10^7 + 5 = 5. 1833029933770 gives
    // 18446744073700000000, which fits u64. Adding 999999999 / 100 = 9999999 gives
    // 18446744073709999999, which is past UINT64_MAX, so no record.
    const unsigned __int128 exact =
        static_cast<unsigned __int128>(c.seconds + 11644473600) * 10'000'000u + c.nanos / 100;
    if (exact > UINT64_MAX) {
      EXPECT_TRUE(got[i]["ntfs"].is_null());
    } else {
      EXPECT_EQ(got[i]["ntfs"], std::to_string(static_cast<std::uint64_t>(exact)));
    }
  }
  // unzip must also read the ZIP whole with every one of these extreme times in it.
  const testing::Run t = testing::run("unzip -t '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.output;
}

// With no entries, finish writes only the end record: its 4 signature bytes and 18 zero bytes for
// counts, sizes, offset and comment length.
TEST_F(ZipWriterTest, EmptyWriterGivesTheEndRecordAlone) {
  const std::string zip = dir_ + "/empty.zip";
  ASSERT_TRUE(testing::write_zip(zip, {}).ok());
  const std::string bytes = testing::read_text(zip);
  ASSERT_EQ(bytes.size(), kEndRecordSize);
  EXPECT_EQ(bytes.substr(0, 4), "PK\x05\x06");
  EXPECT_EQ(bytes.substr(4), std::string(18, '\0'));
  const nlohmann::json dump = python_dump(zip);
  EXPECT_TRUE(dump["entries"].empty());
}

// Reads the u16 / u32 at `at` of a byte string.
std::uint32_t le(const std::string& s, std::size_t at, int width) {
  // Little-endian: starts at the highest byte so the byte at `at` ends lowest. For example 0x2d
  // 0x00 with width 2 gives 45. Width is 2 or 4, since the result is 32 bits.
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// ZIP64 is fixed at begin from the announced length: 0xEFFFFFFF stays plain and 0xF0000000
// switches, even though only 3 bytes are written. The failed complete leaves the writer able to
// finish, and finish writes out the local header as begin wrote it.
TEST_F(ZipWriterTest, Zip64IsChosenByContentLengthBeforeTheData) {
  struct Case {
    std::uint64_t length;
    bool zip64;
  };
  for (const Case c : {Case{0xEFFFFFFF, false}, Case{0xF0000000, true}}) {
    SCOPED_TRACE(c.length);
    const std::string path = dir_ + fmt::format("/choice-{}.zip", c.length);
    auto file = zub::platform::File::open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(file.ok());
    ZipWriter w = ZipWriter::create(std::move(*file));
    EntryInfo info;
    info.zip_name = "big";
    auto stream = w.begin(info, c.length, kDeflated);
    ASSERT_TRUE(stream.ok());
    // pouring less than announced is refused rather than written as a lie
    ASSERT_TRUE((*stream)->write_all(zub::as_bytes("abc")).ok());
    auto done = w.complete(std::move(*stream));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "entry size changed while writing the ZIP");
    ASSERT_TRUE(std::move(w).finish().ok());  // writes out the header
    const std::string bytes = testing::read_text(path);
    ASSERT_GE(bytes.size(), kLocalHeaderSize + 3);
    EXPECT_EQ(le(bytes, 4, 2), c.zip64 ? 45u : 20u);
    // The size fields at 18 and 22 hold the ZIP64 marker 0xFFFFFFFF, or 0 without ZIP64, since the
    // failed complete never patched them.
    EXPECT_EQ(le(bytes, 18, 4), c.zip64 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(le(bytes, 22, 4), c.zip64 ? 0xFFFFFFFFu : 0u);
    // 20 is the ZIP64 record (4-byte tag and length plus two 8-byte sizes), 9 the extended
    // timestamp (4 + 5) and 36 the NTFS record (4 + 32).
    const std::uint32_t extra_length = le(bytes, 28, 2);
    EXPECT_EQ(extra_length, (c.zip64 ? 20u : 0u) + 9 + 36);
    if (c.zip64) {
      // The 30-byte header plus the 3-byte name "big" puts the first extra subfield at 33, so the
      // ZIP64 record comes first.
      EXPECT_EQ(le(bytes, 33, 2), 0x0001u);
    }
  }
}

// 65534 entries still fit the end record's 16-bit count. 65535 equals the 0xFFFF marker, so it
// needs the ZIP64 end record and its locator. The locator sits directly before the end record with
// signature PK\x06\x07.
TEST_F(ZipWriterTest, ManyEntriesBringZip64EndRecords) {
  for (const std::size_t count : {std::size_t{65534}, std::size_t{65535}}) {
    SCOPED_TRACE(count);
    const std::string zip = dir_ + fmt::format("/many-{}.zip", count);
    {
      auto file = zub::platform::File::open(zip, O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_TRUE(file.ok());
      ZipWriter w = ZipWriter::create(std::move(*file));
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(testing::add_entry(w, {fmt::format("{:05}", i), kFile, "", std::nullopt}).ok());
      }
      auto done = std::move(w).finish();
      ASSERT_TRUE(done.ok());
    }
    const std::string bytes = testing::read_text(zip);
    const std::size_t end = bytes.size() - kEndRecordSize;
    const bool zip64 = count >= 0xFFFF;
    EXPECT_EQ(le(bytes, end + 10, 2), zip64 ? 0xFFFFu : count);
    EXPECT_EQ(bytes.substr(end - kZip64LocatorSize, 4) == "PK\x06\x07", zip64);

    const testing::Run t = testing::run("unzip -tq '" + zip + "'");
    // Output is cut to 2000 characters, since a failure over tens of thousands of entries would
    // flood the log.
    EXPECT_EQ(t.status, 0) << t.output.substr(0, 2000);
    const testing::Run py = testing::run(
        "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "print(len(z.infolist()), z.testzip())\" '" + zip + "'");
    EXPECT_EQ(py.output, fmt::format("{} None\n", count));

    auto file = zub::platform::File::open(zip, O_RDONLY);
    ASSERT_TRUE(file.ok());
    // The project's own reader must find the same count, through the ZIP64 end record where there
    // is one.
    auto read = read_entries(*file);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->size(), count);
  }
}

// A ZIP that starts after a 4 GiB hole: every offset needs ZIP64, without
// writing 4 GiB.
TEST_F(ZipWriterTest, OffsetsPast4GiBUseZip64Records) {
  // truncating to 4 GiB makes a hole without writing it. The lseek is needed because BufferedFile
  // writes at the file's own position, which must equal the offset given to make_writer_at.
  const std::string zip = dir_ + "/far.zip";
  constexpr std::uint64_t kStart = 0x100000000;  // 4 GiB
  auto file = zub::platform::File::open(zip, O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(zub::platform::current().ftruncate(file->fd(), kStart).ok());
  ASSERT_EQ(::lseek(file->fd(), static_cast<off_t>(kStart), SEEK_SET), static_cast<off_t>(kStart));
  const std::vector<TestEntry> entries = {
      {"far", kFolder, "", 0755},
      {"far/text", kFile, std::string(5000, 'z') + "end", 0644},
      {"far/link", kSymlink, "text", std::nullopt},
  };
  ZipWriter w = make_writer_at(std::move(*file), kStart);
  for (const TestEntry& e : entries) ASSERT_TRUE(testing::add_entry(w, e).ok());
  // Every recorded local header offset lies past 4 GiB, so each central header needs a ZIP64
  // offset.
  for (const Central& c : w.centrals()) EXPECT_GE(c.header_offset, kStart);
  auto done = std::move(w).finish();
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->close().ok());

  const nlohmann::json dump = python_dump(zip);
  ASSERT_EQ(dump["entries"].size(), entries.size());
  EXPECT_TRUE(dump["testzip"].is_null());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(dump["entries"][i]["header_offset"].get<std::uint64_t>(), kStart);
    // Even the folder, with sizes 0, needs version 2.0 raised to 4.5, because its central offset
    // alone needs ZIP64.
    EXPECT_EQ(dump["entries"][i]["extract_version"], 45);  // the central offset needs ZIP64
    EXPECT_EQ(dump["entries"][i]["content"], hex(entries[i].kind == kFolder ? "" : entries[i].content));
  }
  const testing::Run t = testing::run("unzip -tq '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.output;
  const testing::Run v = testing::run("unzip -Z -v '" + zip + "'");
  EXPECT_EQ(v.status, 0) << v.output;
  // 8 data bytes: only the offset is large here, so the central ZIP64 record holds that one value.
  EXPECT_THAT(v.output, HasSubstr("A subfield with ID 0x0001 (PKWARE 64-bit sizes) and 8 data bytes"));
  EXPECT_THAT(v.output, ::testing::ContainsRegex("minimum software version required to extract: +4.5"));

  auto reread = zub::platform::File::open(zip, O_RDONLY);
  ASSERT_TRUE(reread.ok());
  auto read = read_entries(*reread);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(compare(testing::expected_of(entries), *read).ok());
}

// The central ZIP64 record lists, in the order uncompressed, compressed, offset, only the values
// at or above 0xFFFFFFFF, since that value itself is the marker. The second case shows 0xF0000000
// needs no record here, unlike a local header's announced length.
TEST(ZipRecords, CentralZip64RecordHoldsOnlyTheLargeValues) {
  struct Case {
    std::uint64_t uncompressed, compressed, offset;
    std::vector<std::uint64_t> values;
  };
  const Case cases[] = {
      {10, 0xFFFFFFFF, 0x1'0000'0000, {0xFFFFFFFF, 0x1'0000'0000}},
      {0xF0000000, 0xFFFFFFF0, 0, {}},
      {0x1'0000'0000, 0x1'0000'0001, 0xFFFFFFFF, {0x1'0000'0000, 0x1'0000'0001, 0xFFFFFFFF}},
      {0xFFFFFFFF, 5, 7, {0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    Central e;
    e.name = "n";
    e.uncompressed = c.uncompressed;
    e.compressed = c.compressed;
    e.header_offset = c.offset;
    e.seconds = INT64_MIN;  // no time records: the extra field is the ZIP64 record alone
    zub::Bytes out;
    append_central(out, e);
    const std::string s(out.begin(), out.end());
    // In the central header, version needed is at 6 (made-by is at 4), compressed size at 20,
    // uncompressed at 24, extra length at 30 and local header offset at 42. Large values read as
    // 0xFFFFFFFF.
    EXPECT_EQ(le(s, 6, 2), c.values.empty() ? 20u : 45u);
    EXPECT_EQ(le(s, 20, 4), std::min<std::uint64_t>(c.compressed, 0xFFFFFFFF));
    EXPECT_EQ(le(s, 24, 4), std::min<std::uint64_t>(c.uncompressed, 0xFFFFFFFF));
    EXPECT_EQ(le(s, 42, 4), std::min<std::uint64_t>(c.offset, 0xFFFFFFFF));
    const std::uint32_t extra = le(s, 30, 2);
    // For example three large values give 4 + 24 = 28 bytes, and none give no extra field at all.
    ASSERT_EQ(extra, c.values.empty() ? 0 : 4 + 8 * c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // Past the 1-byte name "n" and the 4-byte tag and length comes the i-th 8-byte value, read
      // as two u32 halves because le reads at most 4 bytes.
      const std::size_t at = kCentralHeaderSize + 1 + 4 + 8 * i;
      const std::uint64_t v = le(s, at, 4) | (std::uint64_t{le(s, at + 4, 4)} << 32);
      EXPECT_EQ(v, c.values[i]);
    }
  }
}

TEST(ZipRecords, FolderNames) {
  // One trailing slash is added, runs of trailing slashes shrink to one, and a name that already
  // ends in one slash is kept.
  EXPECT_EQ(folder_name("a"), "a/");
  EXPECT_EQ(folder_name("b//"), "b/");
  EXPECT_EQ(folder_name("a/b/"), "a/b/");
}

// /dev/null gives the writer a real file to write to without leaving a ZIP behind. 65536 bytes of
// name is refused by both add_folder and begin, and 65535, after pop_back, is accepted.
TEST(ZipRecords, NameLongerThan16BitsIsRefused) {
  auto file = zub::platform::File::open("/dev/null", O_WRONLY);
  ASSERT_TRUE(file.ok());
  ZipWriter w = ZipWriter::create(std::move(*file));
  EntryInfo info;
  info.zip_name = std::string(65536, 'n');
  auto folder = w.add_folder(info);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "name too long for ZIP");
  auto stream = w.begin(info, 1, kDeflated);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "name too long for ZIP");
  info.zip_name.pop_back();
  EXPECT_TRUE(w.add_folder(info).ok());
}

// Fails every write from the n-th on with ENOSPC.
class FullDisk : public zub::platform::PlatformWrapper {
 public:
  // One counter serves write and pwrite alike. The first `allowed` calls pass and every later one
  // fails with ENOSPC; for example with 2, calls see 2 and 1, and the third sees 0 and fails.
  explicit FullDisk(int allowed) : allowed_(allowed) {}
  zub::Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    if (allowed_-- <= 0) return zub::Error::from_errno(ENOSPC);
    return inner_.write(fd, b);
  }
  zub::Result<std::size_t> pwrite(int fd, std::span<const std::uint8_t> b, std::uint64_t o) override {
    if (allowed_-- <= 0) return zub::Error::from_errno(ENOSPC);
    return inner_.pwrite(fd, b, o);
  }

 private:
  int allowed_;
};

// Failing writes are placed at several points, from the very first. The error that reaches the
// caller must still be storage-full with the ENOSPC code.
TEST_F(ZipWriterTest, FileSystemErrorsArePassedOn) {
  const std::string big = testing::read_text("/bin/ls");
  for (const int allowed : {0, 1, 2, 5}) {
    SCOPED_TRACE(allowed);
    const std::string zip = dir_ + fmt::format("/full-{}.zip", allowed);
    zub::Result<void> r = zub::ok();
    {
      FullDisk disk(allowed);
      // The wrapper is installed only inside this block, so the checks afterwards use the real
      // platform.
      zub::platform::ScopedPlatform scoped(disk);
      r = testing::write_zip(zip, {{"a", kFile, big, 0644}, {"b", kFile, "small", 0644}});
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::StorageFull);
    EXPECT_EQ(r.error().os_code(), ENOSPC);
  }
}

// A writer that takes nothing.
class Stuck : public Writer {
 public:
  // Accepting 0 bytes is what write_all turns into "failed to write whole buffer".
  zub::Result<std::size_t> write(zub::ByteView) override { return std::size_t{0}; }
  zub::Result<void> flush() override { return zub::ok(); }
};

TEST(ZipEntryWriter, InnerWriterTakingNothingFails) {
  Stuck stuck;
  EntryWriter entry(stuck);
  auto r = entry.write_all(zub::as_bytes("data"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  // Only accepted bytes are counted, so the failure leaves the count at 0. An empty write_all
  // succeeds even against Stuck, since there is nothing left to write.
  EXPECT_EQ(entry.count(), 0u);
  EXPECT_TRUE(entry.write_all({}).ok());
}

TEST(ZipEntryWriter, CountsAndCrcOfWhatPassed) {
  // a writer that takes at most 3 bytes a call: the entry writer repeats
  class Narrow : public Writer {
   public:
    // Takes at most 3 bytes a call, so the 19 bytes of the text pass in 7 calls (six of 3, one of
    // 1). EntryWriter's own write must go on until all are through.
    zub::Result<std::size_t> write(zub::ByteView d) override {
      const std::size_t n = std::min<std::size_t>(3, d.size());
      seen.append(reinterpret_cast<const char*>(d.data()), n);
      return n;
    }
    zub::Result<void> flush() override { return zub::ok(); }
    std::string seen;
  } narrow;
  EntryWriter entry(narrow);
  const std::string text = "The quick brown fox";
  ASSERT_TRUE(entry.write_all(zub::as_bytes(text)).ok());
  EXPECT_EQ(narrow.seen, text);
  EXPECT_EQ(entry.count(), text.size());
  // The CRC of everything that passed must equal zlib's crc32 over the same text, which is the
  // CRC-32 ZIP uses.
  EXPECT_EQ(entry.crc(), static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                            static_cast<uInt>(text.size()))));
}

}  // namespace
}  // namespace zip
