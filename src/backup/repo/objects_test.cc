/*
 * Tests the object naming helpers: hex and pack paths for a fixed id, read_named's success and its
 * two failure messages, and which names objects and names accept from a MemoryStorage listing.
 */
#include "backup/repo/objects.h"

#include <gtest/gtest.h>

#include "backup/storage/testing.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

using storage::testing::MemoryStorage;

std::string named(const zub::Bytes& bytes) { return zub::blake3::to_hex(zub::blake3::hash(bytes)); }

TEST(ObjectNames, PackPathAndHex) {
  Id id{};
  // Bytes 0xa0 to 0xbf give a hex string whose first two digits, a0, become the pack folder and
  // whose first twelve digits are short_hex.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(hex(id), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(short_hex(id), "a0a1a2a3a4a5");
  EXPECT_EQ(pack_path(id), "packs/a0/a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(parse_hex_id(hex(id)), id);
  std::string upper = hex(id);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_hex_id(upper), id);
  // Strings of 63 digits, of 65 digits, or with a non-hex first digit each fail to parse, while
  // upper case parses to the same id.
  EXPECT_EQ(parse_hex_id(hex(id).substr(1)), std::nullopt);
  EXPECT_EQ(parse_hex_id(hex(id) + "0"), std::nullopt);
  EXPECT_EQ(parse_hex_id("g" + hex(id).substr(1)), std::nullopt);
}

TEST(ReadNamed, ChecksTheContentAgainstTheName) {
  MemoryStorage s;
  const zub::Bytes data = {1, 2, 3};
  const std::string name = named(data);
  ASSERT_TRUE(s.put("packs/" + name.substr(0, 2) + "/" + name, data).ok());
  // The index copy holds bytes that do not hash to its name. The upper-case copy holds the right
  // bytes under a name that differs from the lower-case digest. Both must fail as damaged.
  ASSERT_TRUE(s.put("index/" + name, zub::Bytes{9}).ok());
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(s.put("packs/xx/" + upper, data).ok());

  auto good = read_named(s, "packs/" + name.substr(0, 2) + "/" + name, "pack");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), data);

  // The snapshot name is never stored, so it is reported missing, quoting twelve of its digits.
  const struct {
    std::string name;
    const char* what;
    zub::ErrorKind kind;
    std::string message;
  } failures[] = {
      {"index/" + name, "index segment", zub::ErrorKind::InvalidData,
       "index segment " + name.substr(0, 12) + " is damaged or was modified"},
      {"packs/xx/" + upper, "pack", zub::ErrorKind::InvalidData,
       "pack " + upper.substr(0, 12) + " is damaged or was modified"},
      {"snapshots/" + std::string(64, 'a'), "snapshot", zub::ErrorKind::NotFound, "snapshot aaaaaaaaaaaa is missing"},
  };
  for (const auto& f : failures) {
    auto r = read_named(s, f.name, f.what);
    ASSERT_FALSE(r.ok()) << f.name;
    EXPECT_EQ(r.error().kind(), f.kind) << f.name;
    EXPECT_EQ(r.error().message(), f.message);
  }
}

TEST(Objects, KeepsOnlyWellNamedObjects) {
  MemoryStorage s;
  const std::string h(64, 'c');
  std::string upper(64, 'D');
  // Only three of the seven names end in exactly 64 hex digits. The folder part is not checked, so
  // the name under not-hex is kept under the id of its last part.
  for (const std::string& name : {"packs/cc/" + h, "packs/not-hex/" + std::string(64, 'e'), "packs/dd/" + upper,
                                  "packs/cc/" + h.substr(1), "packs/cc/" + h + "0", "packs/cc/" + h.substr(1) + "z",
                                  std::string("packs/readme")}) {
    ASSERT_TRUE(s.put(name, zub::Bytes{1}).ok());
  }
  auto map = objects(s, "packs/");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map.value().size(), 3u);
  EXPECT_TRUE(map.value().contains(*parse_hex_id(h)));
  EXPECT_TRUE(map.value().contains(*parse_hex_id(upper)));
  EXPECT_EQ(map.value().at(*parse_hex_id(std::string(64, 'e'))).name, "packs/not-hex/" + std::string(64, 'e'));
  auto ids = names(s, "packs/");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids.value().size(), 3u);
  // A prefix with nothing under it yields an empty list, not an error.
  auto none = names(s, "index/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

}  // namespace
}  // namespace backup::repo
